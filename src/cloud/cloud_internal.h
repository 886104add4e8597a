// What the console operations' source files share and no other module may use: the request
// routines and the refresh exchange. Safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cloud/cloud.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace cloud {

// The base address without its trailing "/" characters, ready for a path to be appended.
std::string trimBase(std::string_view base);

// The answer of the refresh exchange; `RefreshToken` and `ExpiresAt` may be empty.
struct refreshResponse {
  std::string AccessToken;
  std::string RefreshToken;
  std::string ExpiresAt;
};

core::Status Decode(const core::Json& j, refreshResponse& out);

// Receives the body of a successful answer and decodes it into the caller's target.
using BodyDecoder = std::function<core::Status(std::string_view body)>;

// A decoder into `target`, which must have a Decode overload (the target must outlive the call).
template <typename T>
BodyDecoder Into(T& target) {
  return [&target](std::string_view body) { return core::DecodeJSON(body, target); };
}

// GET with the Bearer token; only 200 succeeds, and then the body goes to `target` if given.
core::Status getJSON(const core::Context& ctx, const std::string& url, std::string_view token,
                     const BodyDecoder& target);

// A write with the Bearer token and, when `body` is given, that JSON; any 2xx succeeds.
core::Status sendJSON(const core::Context& ctx, std::string_view method, const std::string& url,
                      std::string_view token, const core::OrderedJson* body, const BodyDecoder& target);
core::Status postJSON(const core::Context& ctx, const std::string& url, std::string_view token,
                      const core::OrderedJson* body, const BodyDecoder& target);
// A POST that creates something at the console: never sent twice. A connection that closes
// before the answer is an error ("could not reach Corvane: ..."), though the console may have
// acted on it.
core::Status createJSON(const core::Context& ctx, const std::string& url, std::string_view token,
                        const core::OrderedJson& body, const BodyDecoder& target);

// Exchanges a refresh token for new tokens; sent without an Authorization header.
core::Result<refreshResponse> exchangeRefreshToken(const core::Context& ctx, std::string_view base,
                                                   std::string_view refreshToken);

}  // namespace cloud
