#include "cloud/session.h"
#include "cloud/cloud_internal.h"

#include <condition_variable>
#include <mutex>

#include "core/log.h"

namespace cloud {
namespace {

// A mutual-exclusion lock whose waiters give up as soon as their context ends: a request that
// waits behind another renewal's exchange must not outlive its own cancellation or deadline.
class RenewalLock {
 public:
  core::Status Lock(const core::Context& ctx) {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    auto ended = [&] { return ctx.Done(); };
    while (held_ && !ended()) {
      if (auto deadline = ctx.Deadline()) {
        cv_.wait_until(lk, *deadline);
      } else {
        cv_.wait(lk);
      }
    }
    if (auto err = ctx.Err()) return core::Fail(core::Wrapf(*err, "could not reach Corvane: {}", *err));
    held_ = true;
    return {};
  }

  void Unlock() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

RenewalLock renewalLock;

struct RenewalGuard {
  ~RenewalGuard() { renewalLock.Unlock(); }
};

// The sign-out rule shared by FreshAccessToken and FetchServerMap.
void signOutIfEnded(config::Config& cfg, const core::Error& err) {
  if (!core::Is(err, ErrSessionEnded)) return;
  core::Logf("info: auth: session ended, signing out");
  if (auto s = ClearSession(cfg); !s) core::Logf("warn: auth: could not clear ended session: {}", s.error());
}

}  // namespace

core::Status SaveSession(config::Config& cfg, std::string_view accessToken, std::string_view refreshToken,
                         std::string_view expiresAt, const User& user) {
  {
    std::unique_lock lk(cfg);
    cfg.Account.UserID = user.ID;
    cfg.Account.Email = user.Email;
    cfg.Account.Name = user.Name;
    cfg.Account.AccessToken = accessToken;
    cfg.Account.RefreshToken = refreshToken;
    cfg.Account.ExpiresAt = expiresAt;
  }
  return cfg.Save();
}

core::Status ClearSession(config::Config& cfg) {
  {
    std::unique_lock lk(cfg);
    cfg.Account = config::Account{};
  }
  return cfg.Save();
}

core::Result<std::string> renewSession(const core::Context& ctx, config::Config& cfg) {
  if (auto s = renewalLock.Lock(ctx); !s) return core::Fail(s.error());
  RenewalGuard guard;

  const std::string refreshToken = cfg.CurrentAccount().RefreshToken;
  if (refreshToken.empty()) return core::Fail(ErrSessionEnded);

  auto answer = exchangeRefreshToken(ctx, cfg.ResolvedBackendURL(), refreshToken);
  if (!answer) return core::Fail(answer.error());
  {
    std::unique_lock lk(cfg);
    cfg.Account.AccessToken = answer->AccessToken;
    if (!answer->RefreshToken.empty()) cfg.Account.RefreshToken = answer->RefreshToken;
    if (!answer->ExpiresAt.empty()) cfg.Account.ExpiresAt = answer->ExpiresAt;
  }
  // The new tokens stay in memory either way; the next save writes them.
  if (auto s = cfg.Save(); !s) core::Logf("warn: auth: renewed session could not be saved: {}", s.error());
  core::Logf("info: auth: session renewed");
  return answer->AccessToken;
}

core::Result<std::string> FreshAccessToken(const core::Context& ctx, config::Config& cfg) {
  if (cfg.CurrentAccount().AccessToken.empty()) return core::Fail(ErrSessionEnded);
  // The profile only proves that the token is accepted now.
  auto checked = withFreshToken(ctx, cfg, FetchUser);
  if (!checked) {
    signOutIfEnded(cfg, checked.error());
    return core::Fail(checked.error());
  }
  // Another task may have renewed meanwhile; the stored token is the newest.
  return cfg.CurrentAccount().AccessToken;
}

core::Result<std::vector<Server>> FetchServerMap(const core::Context& ctx, config::Config& cfg) {
  auto servers = withFreshToken(ctx, cfg, FetchServers);
  if (!servers) signOutIfEnded(cfg, servers.error());
  return servers;
}

}  // namespace cloud
