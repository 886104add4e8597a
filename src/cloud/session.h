// The user's console session: an access token the console accepts right now (renewed only when
// the console has just rejected it), the server list fetched with it, and the writes of sign-in
// and sign-out; nothing else changes the session fields of Config or decides a session is over.
// Safe from any number of threads: the Config lock is never held across a network call or Save,
// and one process-wide renewal lock, always taken before the Config lock, serialises renewals.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cloud/cloud.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace cloud {

// Stores a completed sign-in (all six account fields) and saves the configuration.
core::Status SaveSession(config::Config& cfg, std::string_view accessToken, std::string_view refreshToken,
                         std::string_view expiresAt, const User& user);

// Empties the six account fields, and nothing else, and saves the configuration.
core::Status ClearSession(config::Config& cfg);

// An access token the console has just accepted, renewed if it had been rejected. When the
// session has ended (ErrSessionEnded, or an error wrapping it) the user is signed out.
core::Result<std::string> FreshAccessToken(const core::Context& ctx, config::Config& cfg);

// The console's servers for the user, with the same renewal and sign-out rule.
core::Result<std::vector<Server>> FetchServerMap(const core::Context& ctx, config::Config& cfg);

// Exchanges the stored refresh token for a new access token, stores and saves the result, and
// returns the new access token. Holds the renewal lock throughout; the refresh token is read
// only once the lock is held, so a caller that waited uses the token the previous renewal stored.
core::Result<std::string> renewSession(const core::Context& ctx, config::Config& cfg);

// Runs `op(ctx, base, token)` with the stored access token; when the console rejects it, renews
// the session once and runs `op` again with the new token. `op` returns a core::Result of any
// type (or core::Status); its result is passed back unchanged.
template <typename F>
auto withFreshToken(const core::Context& ctx, config::Config& cfg, F&& op)
    -> std::invoke_result_t<F&, const core::Context&, const std::string&, const std::string&> {
  using R = std::invoke_result_t<F&, const core::Context&, const std::string&, const std::string&>;
  std::string token;
  {
    std::shared_lock lk(cfg);
    token = cfg.Account.AccessToken;
  }
  if (token.empty()) return R(std::unexpect, ErrSessionEnded);
  R first = op(ctx, cfg.ResolvedBackendURL(), token);
  if (first || !core::Is(first.error(), ErrAccessRejected)) return first;
  auto renewed = renewSession(ctx, cfg);
  if (!renewed) return R(std::unexpect, renewed.error());
  // A second rejection is the caller's answer: there is no second renewal.
  return op(ctx, cfg.ResolvedBackendURL(), *renewed);
}

}  // namespace cloud
