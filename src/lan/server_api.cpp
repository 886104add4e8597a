/*
 * Trades a console access token for SFTP credentials by POSTing JSON to the server's
 * /api/sync/authorize endpoint, then turns the HTTP answer into a result or an error.
 * postAuthorize does the transport for both public calls and leaves the status to them.
 * authorizeSync and validateSyncAccess each decide by status code. refusalText pulls a bounded
 * `error` text out of any refusal body, and its empty result tells a caller to fall back to its
 * own "HTTP <n>" message.
 */
#include "lan/server_api.h"

#include "core/http_client.h"

namespace lan {

// Callers compare errors with this object by identity, so its text can change without breaking
// them.
const core::Error syncErrForbidden =
    core::Error::Sentinel("your account is not authorized to sync files to this server");

core::Status Decode(const core::Json& j, syncAuthorizeResponse& out) {
  // A field of the wrong type fails the whole decode; the test with a text "port" shows the error
  // naming that field.
  return core::ObjectReader(j)
      .Field("port", out.Port)
      .Field("username", out.Username)
      .Field("password", out.Password)
      .Field("expires_at", out.ExpiresAt)
      .Done();
}

namespace {

// One POST to the server's authorization endpoint under the shared time-out.
core::Result<core::HttpResponse> postAuthorize(const core::Context& ctx, const std::string& host, int port,
                                               const core::OrderedJson& body) {
  core::HttpClient client({.Timeout = kServerRequestTimeout});
  // The body comes from an OrderedJson, so the keys go out in insertion order: the test expects
  // access_token before source, byte for byte.
  auto res = client.Do(ctx, core::HttpRequest{"POST", fmt::format("http://{}:{}/api/sync/authorize", host, port),
                                              {{"Content-Type", "application/json"}}, core::EncodeJSON(body)});
  // The transport error is wrapped rather than replaced, so Is(err, ErrDeadlineExceeded) still
  // holds for a server that never answers.
  if (!res) return core::Fail(core::Wrapf(res.error(), "could not reach the server: {}", res.error()));
  return res;
}

// A refusal may say why in an `error` text (bounded); anything else in its body is ignored.
std::string refusalText(const core::HttpResponse& res) {
  std::string text;
  if (auto j = core::ParseJSON(res.Body); j && j->is_object()) {
    // A body without a usable `error` text leaves it empty, which callers answer for themselves.
    if (!core::ObjectReader(*j).Field("error", text).Done()) text.clear();
  }
  // An empty text is returned unbounded, so that callers can test it with empty().
  return text.empty() ? text : core::PeerText(text);
}

}  // namespace

core::Result<syncAuthorizeResponse> authorizeSync(const core::Context& ctx, const std::string& host, int port,
                                                  const std::string& accessToken, const std::string& source) {
  core::OrderedJson body;
  body["access_token"] = accessToken;
  body["source"] = source;
  auto res = postAuthorize(ctx, host, port, body);
  if (!res) return core::Fail(res.error());
  // The 403 is checked before the body is read, so any `error` text the server sent with it is
  // dropped.
  if (res->Status == 403) return core::Fail(syncErrForbidden);
  if (res->Status == 200) {
    syncAuthorizeResponse out;
    // A 200 whose body does not decode is a failure, not credentials with a zero port.
    if (auto s = core::DecodeJSON(res->Body, out); !s) {
      return core::Fail(core::Wrapf(s.error(), "invalid response from server: {}", s.error()));
    }
    return out;
  }
  // Example: a 500 with {"error":"disk full"} gives "disk full", while a 500 with {"error":42}
  // gives "server returned HTTP 500".
  if (auto text = refusalText(*res); !text.empty()) return core::Fail(text);
  return core::Fail(core::Errorf("server returned HTTP {}", res->Status));
}

core::Status validateSyncAccess(const core::Context& ctx, const std::string& host, int port,
                                const std::string& accessToken) {
  // Only the token is sent; without a source, the server is asked about the account alone.
  auto res = postAuthorize(ctx, host, port, core::OrderedJson{{"access_token", accessToken}});
  if (!res) return core::Fail(res.error());
  if (res->Status == 200) return {};
  if (auto text = refusalText(*res); !text.empty()) return core::Fail(text);
  return core::Fail(core::Errorf("server rejected the connection (HTTP {})", res->Status));
}

}  // namespace lan
