// Upgrade endpoints: the check, the upgrade stream that downloads, verifies and installs a new
// build of this program, and the small routes around them. Long-running routes report as a
// server-sent event stream. One upgrade runs at a time (the in-progress flag); the stream's work
// goes on to the end when the browser leaves, since a half-done upgrade helps nobody.
#include <atomic>
#include <mutex>
#include <thread>

#include "api/api.h"
#include "api/events.h"
#include "core/log.h"
#include "platform/upgrade_swap.h"

namespace api {
namespace {

constexpr std::string_view kBusy = "an upgrade is already in progress";

struct UpgradeState {
  explicit UpgradeState(upgrade::Settings s)
      : settings(std::move(s)),
        check({.Timeout = upgrade::kCheckTimeout, .FollowRedirects = true, .MaxBody = 1u << 20}),
        download({.FollowRedirects = true, .StallTimeout = settings.StallTimeout, .ReceiveBuffer = 32 * 1024}) {}

  const upgrade::Settings settings;
  const core::HttpClient check;
  // The download and its signature: no overall time-out, only the stall limit.
  const core::HttpClient download;
  // Shared by every upgrade stream: taken by compare-and-swap, released by a store.
  std::atomic<bool> inProgress{false};
};

// The taken in-progress flag. It is released by Release or, at the latest, when the last copy of
// the reply's stream goes away, so that a stream that never ran (its client left before the
// header went out) cannot keep it.
class FlagHold {
 public:
  static std::shared_ptr<FlagHold> Take(std::atomic<bool>& flag) {
    bool idle = false;
    if (!flag.compare_exchange_strong(idle, true)) return nullptr;
    return std::shared_ptr<FlagHold>(new FlagHold(flag));
  }
  FlagHold(const FlagHold&) = delete;
  FlagHold& operator=(const FlagHold&) = delete;
  ~FlagHold() { Release(); }
  void Release() {
    if (auto* f = flag_.exchange(nullptr)) f->store(false);
  }

 private:
  explicit FlagHold(std::atomic<bool>& flag) : flag_(&flag) {}
  std::atomic<std::atomic<bool>*> flag_;
};

using Emit = std::function<void(std::string_view event, const core::Json& data)>;

// An upgrade stream: `body` emits one event at a time and carries on after the client has gone.
void sseSetup(Reply& res, std::function<void(const Emit&)> body) {
  StartEventStream(res, [body = std::move(body)](EventSink& sink) {
    body([&sink](std::string_view event, const core::Json& data) { sink.Send(event, data); });
  });
}

core::Json downloadEvent(int pct) {
  return {{"phase", "download"}, {"binary", upgrade::kClientBinaryKey}, {"pct", pct}};
}

// The body of one client upgrade stream, from the check to the hand-over to the swap.
void clientUpgrade(const Deps& deps, const UpgradeState& st, const Emit& emit) {
  const std::string base = deps.Cfg->ResolvedBackendURL();
  const std::string installed = deps.Cfg->Get(&config::Config::InstallerVersion);
  const std::string& appDir = deps.Cfg->AppDir;
  auto fail = [&](std::string message) { emit("error", {{"error", std::move(message)}}); };
  // Not the request's context: leaving the page does not stop an upgrade.
  const core::Context ctx = core::Context::Background();

  emit("progress", {{"phase", "checking"}});
  auto answer = upgrade::Check(ctx, st.check, base, installed);
  if (!answer) {
    const core::Error& err = answer.error();
    bool own = Is(err, upgrade::ErrCheckStatus) || Is(err, upgrade::ErrCheckAnswer);
    return fail(own ? err.message() : "could not reach update server: " + err.message());
  }
  const std::string url = upgrade::OfferedBuild(*answer);
  if (url.empty()) return emit("done", {{"status", "already_latest"}, {"version", installed}});
  if (auto s = upgrade::ValidateOffer(*answer); !s) return fail(s.error().message());

  emit("progress", downloadEvent(0));
  auto got = upgrade::DownloadWithProgress(ctx, st.download, url, upgrade::DownloadPath(st.settings),
                                           [&](int pct) { emit("progress", downloadEvent(pct)); });
  if (!got) return fail("download failed: " + got.error().message());
  if (auto s = upgrade::VerifyBuild(ctx, st.download, st.settings, url, appDir); !s) return fail(s.error().message());

  emit("progress", {{"phase", "installing"}});
  {
    std::unique_lock lk(*deps.Cfg);
    deps.Cfg->InstallerVersion = answer->LatestVersion;
  }
  // The new build records its own version when it starts, so a lost save costs nothing lasting.
  if (auto s = deps.Cfg->Save(); !s) core::Logf("warn: upgrade: could not save the installed version: {}", s.error());
  emit("progress", {{"phase", "device_admin_restarting"}});
  emit("done", {{"status", "ok"}, {"version", answer->LatestVersion}, {"self_update", true}});

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (auto s = upgrade::scheduleDeviceAdminSwap(st.settings, upgrade::VerifiedPath(st.settings), upgrade::TargetPath(appDir));
      !s)
    core::Logf("warn: upgrade: could not schedule client swap: {}", s.error());
}

// handleUpgradePXBinaries and handleUpgradePXApply: the same stream.
void runClientUpgrade(Call& call, const Deps& deps, const std::shared_ptr<UpgradeState>& st) {
  auto hold = FlagHold::Take(st->inProgress);
  if (!hold) return RefuseEventStream(call.Res, kBusy);
  sseSetup(call.Res, [&deps, st, hold](const Emit& emit) {
    clientUpgrade(deps, *st, emit);
    hold->Release();
  });
}

void handleUpgradePXCheck(Call& call, const Deps& deps, const UpgradeState& st) {
  const std::string installed = deps.Cfg->Get(&config::Config::InstallerVersion);
  auto answer = upgrade::Check(call.Req.Ctx, st.check, deps.Cfg->ResolvedBackendURL(), installed);
  if (!answer) {
    const core::Error& err = answer.error();
    bool own = Is(err, upgrade::ErrCheckStatus) || Is(err, upgrade::ErrCheckAnswer);
    return jsonError(call.Res, own ? err.message() : "could not check for updates: " + err.message(), 502);
  }
  jsonOK(call.Res, upgrade::ToJSON(*answer));
}

void handleUpgradePXConfig(Call& call, const Deps& deps, const std::shared_ptr<UpgradeState>& st) {
  auto hold = FlagHold::Take(st->inProgress);
  if (!hold) return RefuseEventStream(call.Res, kBusy);
  sseSetup(call.Res, [&deps, hold](const Emit& emit) {
    const std::string installed = deps.Cfg->Get(&config::Config::InstallerVersion);
    emit("done", {{"status", "already_latest"}, {"version", installed}});
    hold->Release();
  });
}

// The answer goes out before the restart hook runs.
void handleUpgradeRestartClient(Call& call) {
  call.Res.Status = 200;
  call.Res.SetHeader("Content-Type", "application/json");
  call.Res.Stream = [](ReplyWriter& w) {
    w.Write(core::EncodeJSON(core::Json{{"status", "restarting"}}) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (auto s = platform::triggerDeviceAdminRestart(); !s) core::Logf("warn: upgrade: trigger client restart: {}", s.error());
  };
}

void handleUpgradeSyncServices(Call& call) { jsonOK(call.Res, core::Json{{"synced", core::Json::array()}}); }

}  // namespace

void RegisterUpgradeRoutes(Router& r, const Deps& deps) {
  auto st = std::make_shared<UpgradeState>(deps.UpgradeSettings);
  r.Add("GET", "/api/upgrade/px/check", Access::Protected, [&deps, st](Call& c) { handleUpgradePXCheck(c, deps, *st); });
  r.Add("POST", "/api/upgrade/px/binaries", Access::Protected, [&deps, st](Call& c) { runClientUpgrade(c, deps, st); });
  r.Add("POST", "/api/upgrade/px/apply", Access::Protected, [&deps, st](Call& c) { runClientUpgrade(c, deps, st); });
  r.Add("POST", "/api/upgrade/px/config", Access::Protected, [&deps, st](Call& c) { handleUpgradePXConfig(c, deps, st); });
  r.Add("POST", "/api/upgrade/restart-device-admin", Access::Protected, [](Call& c) { handleUpgradeRestartClient(c); });
  r.Add("POST", "/api/upgrade/sync-services", Access::Protected, [](Call& c) { handleUpgradeSyncServices(c); });
}

}  // namespace api
