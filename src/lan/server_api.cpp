#include "lan/server_api.h"

#include "core/http_client.h"

namespace lan {

const core::Error syncErrForbidden =
    core::Error::Sentinel("your account is not authorized to sync files to this server");

core::Status Decode(const core::Json& j, syncAuthorizeResponse& out) {
  return core::ObjectReader(j)
      .Field("port", out.Port)
      .Field("username", out.Username)
      .Field("password", out.Password)
      .Field("expires_at", out.ExpiresAt)
      .Done();
}

core::Result<syncAuthorizeResponse> authorizeSync(const core::Context& ctx, const std::string& host, int port,
                                                  const std::string& accessToken, const std::string& source) {
  core::OrderedJson body;
  body["access_token"] = accessToken;
  body["source"] = source;
  core::HttpClient client({.timeout = kServerRequestTimeout});
  auto res = client.Do(ctx, core::HttpRequest{"POST",
                                              fmt::format("http://{}:{}/api/sync/authorize", host, port),
                                              {{"Content-Type", "application/json"}},
                                              core::EncodeJSON(body)});
  if (!res) return core::Fail(core::Wrapf(res.error(), "could not reach the server: {}", res.error()));
  if (res->status == 403) return core::Fail(syncErrForbidden);
  if (res->status == 200) {
    syncAuthorizeResponse out;
    if (auto s = core::DecodeJSON(res->body, out); !s) {
      return core::Fail(core::Wrapf(s.error(), "invalid response from server: {}", s.error()));
    }
    return out;
  }
  // A refusal may say why in an `error` text; anything else in its body is ignored.
  std::string text;
  if (auto j = core::ParseJSON(res->body); j && j->is_object()) (void)core::ObjectReader(*j).Field("error", text).Done();
  if (!text.empty()) return core::Fail(core::PeerText(text));
  return core::Fail(core::Errorf("server returned HTTP {}", res->status));
}

}  // namespace lan
