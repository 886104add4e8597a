// The credential exchange with a LAN backup server, over plain HTTP at the host and port of the
// connected server: every copy pass trades the user's console access token for short-lived SFTP
// credentials. Each call makes its own HTTP client and shares nothing, so it may be called from
// any thread.
#pragma once

#include <chrono>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace lan {

// Every request to a server is bounded by this, whatever the caller's context allows.
inline constexpr std::chrono::seconds kServerRequestTimeout{15};

// The server's 403 to authorizeSync, recognised by identity: Is(err, syncErrForbidden).
extern const core::Error syncErrForbidden;

// Short-lived SFTP credentials issued by the server. Port is the SFTP port, not the HTTP one;
// the password arrives in clear and must never be logged.
struct syncAuthorizeResponse {
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string ExpiresAt;  // as the server states it; not used
};
core::Status Decode(const core::Json& j, syncAuthorizeResponse& out);

// Exchanges the user's console access token for SFTP credentials to the volume `source`.
// Errors: "could not reach the server: ..." (wrapping the transport error, which wraps
// core::ErrCanceled or ErrDeadlineExceeded when the context ended), syncErrForbidden, "invalid
// response from server: ...", the server's own `error` text, or "server returned HTTP <n>".
core::Result<syncAuthorizeResponse> authorizeSync(const core::Context& ctx, const std::string& host, int port,
                                                  const std::string& accessToken, const std::string& source);

// The check made when the user connects a server: the server must accept the access token (no
// volume named, the answer's body unread). Errors: "could not reach the server: ...", the server's
// own `error` text, or "server rejected the connection (HTTP <n>)" — a 403 included, since here it
// is the server's answer to show rather than a state to act on.
core::Status validateSyncAccess(const core::Context& ctx, const std::string& host, int port,
                                const std::string& accessToken);

}  // namespace lan
