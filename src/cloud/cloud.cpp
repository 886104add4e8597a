/*
 * Carries every console request through one lazily built HTTP client that a mutex guards, so a
 * time-out change swaps the client while requests already under way keep theirs. Operations build
 * an address with trimBase, call getJSON, sendJSON, postJSON or createJSON, and pass a BodyDecoder
 * that fills their own record from a success body. Answers of 401 and 403 become the sentinel
 * ErrAccessRejected. Other failures take their message from the body's "detail" or "error", with
 * the token replaced, or else from the status. The refresh exchange skips these routines: it sends
 * no Bearer token and reads 401 as ErrSessionEnded.
 */
#include <memory>
#include <mutex>

#include "cloud/cloud.h"
#include "cloud/cloud_internal.h"
#include "core/http_client.h"

namespace cloud {

// Sentinels that callers and tests compare by identity (SameError or core::Is), not by their
// message text.
const core::Error ErrAccessRejected = core::Error::Sentinel("cloud rejected the access token");
const core::Error ErrSessionEnded = core::Error::Sentinel("session has ended");

namespace {

// Guards sharedClient. Both consoleClient and SetRequestTimeout take it, so the pointer is never
// read while it is being replaced.
std::mutex clientMu;
std::shared_ptr<const core::HttpClient> sharedClient;

// The one client of all console calls. Handing out a shared pointer lets a test swap in another
// time-out while requests that started on the old client finish on it.
std::shared_ptr<const core::HttpClient> consoleClient() {
  std::lock_guard lk(clientMu);
  if (!sharedClient) {
    // Built on first use under the lock, so two threads making their first call at once still
    // share one client.
    sharedClient = std::make_shared<const core::HttpClient>(
        core::HttpClient::Options{.Timeout = kRequestTimeout, .FollowRedirects = false});
  }
  return sharedClient;
}

// A console's error body; a text of the wrong type counts as absent.
std::string textField(const core::Json& body, std::string_view key) {
  auto it = body.find(key);
  // A missing key and a non-string value both give "". For example, {"detail":5,"error":"typed"}
  // falls through to "typed".
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Wrapping keeps the transport error as the cause, so core::Is still finds ErrDeadlineExceeded or
// ErrCanceled behind the message.
core::Error reachError(const core::Error& cause) { return core::Wrapf(cause, "could not reach Corvane: {}", cause); }

// Every occurrence of `secret` replaced, so that a token the console echoes never reaches a user.
std::string withoutSecret(std::string text, std::string_view secret) {
  // An empty secret would be found at every position, and the loop below would keep inserting
  // "[redacted]" without end.
  if (secret.empty()) return text;
  constexpr std::string_view kRedacted = "[redacted]";
  // The search goes on after each replacement, which may itself contain a short secret.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
  return text;
}

// The error of a non-success answer: the body's `detail`, else its `error`, else the status.
core::Error statusError(long status, std::string_view body, std::string_view token) {
  std::string message;
  // Only a JSON object is read. An HTML page, an array or a bare string falls through to the
  // status-only message, as a 500 answer with "<html>oops</html>" does.
  if (auto parsed = core::ParseJSON(body); parsed && parsed->is_object()) {
    message = textField(*parsed, "detail");
    if (message.empty()) message = textField(*parsed, "error");
  }
  // A body with neither key gives the status alone, which also covers a 204 answer to a GET.
  if (message.empty()) return core::Errorf("Corvane returned HTTP {}", status);
  return core::Error(core::PeerText(withoutSecret(std::move(message), token)));
}

// An answer that did not decode, with `prefix` before the cause: a parser's error quotes the text
// around the fault, which may be the token the console echoed.
core::Error decodeError(std::string_view prefix, const core::Error& cause, std::string_view token) {
  // The cause stays attached for core::Is and cause(), while the text shown gets the token
  // replaced.
  return core::Wrapf(cause, "{}{}", prefix, withoutSecret(cause.message(), token));
}

// One request on the shared client; a transport failure keeps its cause.
core::Result<core::HttpResponse> roundTrip(const core::Context& ctx, core::HttpRequest req) {
  // The shared_ptr copy held for this call keeps the client alive if SetRequestTimeout swaps it
  // mid-request.
  auto res = consoleClient()->Do(ctx, req);
  if (!res) return core::Fail(reachError(res.error()));
  return res;
}

}  // namespace

void SetRequestTimeout(std::chrono::milliseconds timeout) {
  // The client is built before the lock is taken, so the lock covers only the pointer swap.
  auto client = std::make_shared<const core::HttpClient>(
      core::HttpClient::Options{.Timeout = timeout, .FollowRedirects = false});
  std::lock_guard lk(clientMu);
  sharedClient = std::move(client);
}

std::string trimBase(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

core::Result<std::string> GetAuthed(const core::Context& ctx, const std::string& url, std::string_view token) {
  auto res = roundTrip(ctx, {"GET", url, {{"Authorization", "Bearer " + std::string(token)}}, ""});
  if (!res) return core::Fail(res.error());
  // Checked before the 200 test, so a rejected token always yields the sentinel whatever the body
  // says.
  if (res->Status == 401 || res->Status == 403) return core::Fail(ErrAccessRejected);
  // Only 200 counts as success here. A 204 to a GET is an error, unlike a 204 to a write.
  if (res->Status != 200) return core::Fail(statusError(res->Status, res->Body, token));
  return std::move(res->Body);
}

core::Status getJSON(const core::Context& ctx, const std::string& url, std::string_view token,
                     const BodyDecoder& target) {
  auto body = GetAuthed(ctx, url, token);
  if (!body) return core::Fail(body.error());
  // Without a decoder, only the status is checked and the body is dropped.
  if (target) {
    if (auto s = target(*body); !s) return core::Fail(decodeError("invalid response from Corvane: ", s.error(), token));
  }
  return {};
}

namespace {

core::Status send(const core::Context& ctx, std::string_view method, const std::string& url, std::string_view token,
                  const core::OrderedJson* body, const BodyDecoder& target, bool noResend) {
  // The last field carries noResend into the request. createJSON sets it so a POST is not repeated
  // on a fresh connection.
  core::HttpRequest req{std::string(method), url, {{"Authorization", "Bearer " + std::string(token)}}, "", noResend};
  if (body != nullptr) {
    // Content-Type is added only with a body. The test expects no such header on GET or DELETE.
    req.Headers.emplace_back("Content-Type", "application/json");
    req.Body = core::EncodeJSON(*body);
  }
  auto res = roundTrip(ctx, std::move(req));
  if (!res) return core::Fail(res.error());
  if (res->Status == 401 || res->Status == 403) return core::Fail(ErrAccessRejected);
  // Any 2xx succeeds, so create's 201 and delete's 204 both pass.
  if (res->Status < 200 || res->Status > 299) return core::Fail(statusError(res->Status, res->Body, token));
  if (target) {
    // The empty prefix leaves the decoder's own message, for example "json: …", as the text of a
    // failed create.
    if (auto s = target(res->Body); !s) return core::Fail(decodeError("", s.error(), token));
  }
  return {};
}

}  // namespace

core::Status sendJSON(const core::Context& ctx, std::string_view method, const std::string& url,
                      std::string_view token, const core::OrderedJson* body, const BodyDecoder& target) {
  return send(ctx, method, url, token, body, target, false);
}

core::Status createJSON(const core::Context& ctx, const std::string& url, std::string_view token,
                        const core::OrderedJson& body, const BodyDecoder& target) {
  // noResend is true: a create that may have been acted on is reported, not sent again.
  return send(ctx, "POST", url, token, &body, target, true);
}

core::Status postJSON(const core::Context& ctx, const std::string& url, std::string_view token,
                      const core::OrderedJson* body, const BodyDecoder& target) {
  // A POST that may be resent, for writes where a second copy does no harm.
  return sendJSON(ctx, "POST", url, token, body, target);
}

std::string SignInURL(std::string_view base, std::string_view redirect) {
  // The whole redirect address is query-escaped, so its ":" and "/" become %3A and %2F.
  return trimBase(base) + "/client/signin?redirect_uri=" + core::QueryEscape(redirect);
}

core::Result<User> FetchUser(const core::Context& ctx, std::string_view base, std::string_view token) {
  User user;
  if (auto s = getJSON(ctx, trimBase(base) + "/api/users/me", token, Into(user)); !s) return core::Fail(s.error());
  // A profile that decodes but has no id counts as a failure, because callers key on it.
  if (user.ID.empty()) return core::Fail("Corvane returned a profile with no user id");
  return user;
}

namespace {

struct serversResponse {
  std::vector<Server> Servers;
};

core::Status Decode(const core::Json& j, serversResponse& out) {
  return core::ObjectReader(j).Field("servers", out.Servers).Done();
}

}  // namespace

core::Result<std::vector<Server>> FetchServers(const core::Context& ctx, std::string_view base,
                                               std::string_view token) {
  serversResponse envelope;
  if (auto s = getJSON(ctx, trimBase(base) + "/api/client/servers", token, Into(envelope)); !s)
    return core::Fail(s.error());
  return std::move(envelope.Servers);
}

core::Result<refreshResponse> exchangeRefreshToken(const core::Context& ctx, std::string_view base,
                                                   std::string_view refreshToken) {
  core::OrderedJson body;
  body["refresh_token"] = refreshToken;
  // No Authorization header: the refresh token in the body is the only credential.
  auto res = roundTrip(ctx, {"POST", trimBase(base) + "/api/client/auth/refresh",
                        {{"Content-Type", "application/json"}}, core::EncodeJSON(body)});
  if (!res) return core::Fail(res.error());
  // Only 401 means the session is over. A 403 here is an ordinary status error, not
  // ErrAccessRejected.
  if (res->Status == 401) return core::Fail(ErrSessionEnded);
  // Only 200 succeeds, so a 201 that carries tokens still fails. The message never quotes the
  // body, so an echoed token cannot show.
  if (res->Status != 200) return core::Fail(core::Errorf("Corvane returned HTTP {} while renewing the session", res->Status));
  refreshResponse out;
  if (auto s = core::DecodeJSON(res->Body, out); !s)
    return core::Fail(core::Wrapf(s.error(), "invalid response from Corvane: {}", s.error()));
  // RefreshToken and ExpiresAt may be empty, but a missing access token fails the exchange.
  if (out.AccessToken.empty()) return core::Fail("Corvane returned no access token");
  return out;
}

}  // namespace cloud
