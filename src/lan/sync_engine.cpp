#include "lan/sync_engine.h"

#include <algorithm>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include "config/connected_servers.h"
#include "core/json.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "lan/copy_options.h"

namespace lan {

namespace {
constexpr std::string_view kAccessRemoved = "Access to this server was removed";

}  // namespace

std::string RcloneBinaryPath(const std::string& appDir) { return appDir + "/rclone"; }

bool isForbidden(const core::Error& err) { return core::Is(err, syncErrForbidden); }

SyncEngine::SyncEngine(std::shared_ptr<config::Config> cfg, std::string appDir, SyncOps ops)
    : cfg_(std::move(cfg)), appDir_(std::move(appDir)), ops_(std::move(ops)) {
  if (!ops_.Wait) ops_.Wait = [](const core::Context& ctx, std::chrono::seconds d) { return ctx.WaitFor(d); };
}

SyncEngine::~SyncEngine() {
  StopAll();
  std::vector<Loop> loops;
  {
    std::lock_guard lk(mu_);
    loops.swap(loops_);
  }
  // Destroying them joins them; each ends soon after its context was cancelled.
}

std::chrono::seconds SyncEngine::retryDelay(int failures) {
  std::chrono::seconds d(30);
  for (int i = 0; i < failures && d < std::chrono::seconds(300); ++i) d *= 2;
  return std::min(d, std::chrono::seconds(300));
}

void SyncEngine::ClearStaleSyncing() {
  auto folders = config::LoadFolders(appDir_);
  if (!folders) {
    core::Logf("warn: SyncEngine: clear stale statuses: load folders: {}", folders.error());
    return;
  }
  for (const auto& f : *folders) {
    if (f.Status != config::kStatusSyncing) continue;
    auto s = config::UpdateFolder(appDir_, f.ID, [](config::Folder& g) {
      g.Status = std::string(config::kStatusError);
      g.LastError = "Sync was interrupted (the app or machine stopped) — retrying";
    });
    if (s) {
      core::Logf("info: SyncEngine: cleared stale \"syncing\" status for folder {}", f.ID);
    } else {
      core::Logf("warn: SyncEngine: clear stale status for {}: {}", f.ID, s.error());
    }
  }
}

void SyncEngine::Reconcile() {
  std::lock_guard lk(mu_);
  auto folders = config::LoadFolders(appDir_);
  if (!folders) {
    core::Logf("warn: SyncEngine: reconcile: load folders: {}", folders.error());
    return;
  }
  std::set<std::string> connected;
  if (auto servers = config::LoadConnectedServers(appDir_); servers) {
    for (const auto& s : *servers) connected.insert(s.DeviceID);
  } else {
    core::Logf("warn: SyncEngine: reconcile: load connected servers: {}", servers.error());
  }
  std::set<std::string> wanted;
  for (const auto& f : *folders) {
    if (!f.Paused && !f.DestDeviceID.empty() && !f.DestSource.empty() && connected.contains(f.DestDeviceID))
      wanted.insert(f.ID);
  }
  for (auto it = cancels_.begin(); it != cancels_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
    } else {
      it->second.Cancel();
      it = cancels_.erase(it);
    }
  }
  // Loops that have ended are joined here, at once, as they have nothing left to do.
  std::erase_if(loops_, [](const Loop& l) { return l.done->load(); });
  for (const auto& id : wanted) {
    if (cancels_.contains(id)) continue;
    // Not derived from any caller: the loop outlives the request that asked for it.
    core::Context ctx = core::Context::Background().WithCancel();
    cancels_.emplace(id, ctx);
    auto done = std::make_shared<std::atomic<bool>>(false);
    loops_.push_back(Loop{std::jthread([this, id, ctx, done] {
                            runFolderLoop(id, ctx);
                            *done = true;
                          }),
                          done});
  }
  // Called after every change of the folder list: whoever follows the folders looks again.
  progress_.Changed();
}

void SyncEngine::StopAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, ctx] : cancels_) ctx.Cancel();
  cancels_.clear();
}

void SyncEngine::runFolderLoop(const std::string& id, const core::Context& ctx) {
  int failures = 0;
  while (!ctx.Done()) {
    failures = runOnePass(id, ctx) ? 0 : failures + 1;
    if (!ops_.Wait(ctx, retryDelay(failures))) return;
  }
}

bool SyncEngine::runOnePass(const std::string& id, const core::Context& ctx) {
  // Only this folder and its server are kept through the pass: every loop holding the whole
  // lists while its copy runs would cost memory in the square of the number of folders.
  std::optional<config::Folder> folder;
  {
    auto folders = config::LoadFolders(appDir_);
    if (!folders) {
      core::Logf("warn: SyncEngine: load folders: {}", folders.error());
      return false;
    }
    auto it = std::ranges::find(*folders, id, &config::Folder::ID);
    if (it == folders->end()) return true;
    folder = std::move(*it);
  }
  if (folder->Paused || folder->DestDeviceID.empty() || folder->DestSource.empty()) return true;

  std::optional<config::ConnectedServer> server;
  {
    auto servers = config::LoadConnectedServers(appDir_);
    if (!servers) {
      reportError(id, "could not load connected servers: " + servers.error().message());
      return false;
    }
    auto it = std::ranges::find(*servers, folder->DestDeviceID, &config::ConnectedServer::DeviceID);
    if (it == servers->end()) {
      reportNotSyncing(id, std::string(kAccessRemoved));
      return true;
    }
    server = std::move(*it);
  }

  recordStatus(id, [](config::Folder& f) {
    if (!f.Paused) f.Status = std::string(config::kStatusSyncing);
  });

  auto token = ops_.FreshAccessToken(ctx);
  if (!token) {
    if (pausedMeanwhile(id, ctx)) return true;
    reportError(id, "could not verify your account: " + token.error().message());
    return false;
  }

  std::string host = server->Host;
  auto cred = ops_.Authorize(ctx, host, server->Port, *token, folder->DestSource);
  if (!cred) {
    if (isForbidden(cred.error())) {
      reportNotSyncing(id, std::string(kAccessRemoved));
      return true;
    }
    auto found = rediscoverServer(ctx, folder->DestDeviceID);
    if (found && (found->IP != server->Host || found->Port != server->Port)) {
      core::Logf("info: SyncEngine: {} moved to {}:{}, retrying", folder->DestDeviceID, found->IP, found->Port);
      cred = ops_.Authorize(ctx, found->IP, found->Port, *token, folder->DestSource);
      if (cred) host = found->IP;
    }
    if (!cred) {
      if (pausedMeanwhile(id, ctx)) return true;
      reportError(id, cred.error().message());
      return false;
    }
  }

  progress_.Start(id, core::NowRFC3339());
  auto stats = ops_.Copy(ctx, *folder, host, *cred, [&](const CopyStats& s) { progress_.Update(id, s); });
  progress_.Finish(id);
  if (!stats) {
    if (pausedMeanwhile(id, ctx)) return true;
    reportError(id, stats.error().message());
    return false;
  }
  if (stats->Errors > 0) {
    reportError(id, std::to_string(stats->Errors) + " file(s) failed to sync");
    return false;
  }
  std::string now = core::NowRFC3339();
  std::int64_t bytes = stats->Bytes;
  recordStatus(id, [&](config::Folder& f) {
    f.Status = std::string(config::kStatusSynced);
    f.LastSyncAt = now;
    f.LastError.clear();
    f.BytesSynced = bytes;
  });
  return true;
}

void SyncEngine::recordStatus(const std::string& id, const std::function<void(config::Folder&)>& change) {
  if (auto s = config::UpdateFolder(appDir_, id, change); !s)
    core::Logf("warn: SyncEngine: could not record the status of folder {}: {}", id, s.error());
  progress_.Changed();
}

bool SyncEngine::pausedMeanwhile(const std::string& id, const core::Context& ctx) {
  if (!ctx.Done()) return false;
  bool paused = false;
  recordStatus(id, [&](config::Folder& f) {
    paused = f.Paused;
    if (paused && f.Status == config::kStatusSyncing) f.Status = std::string(config::kStatusNotSyncing);
  });
  return paused;
}

void SyncEngine::reportError(const std::string& id, const std::string& message) {
  std::string now = core::NowRFC3339();
  recordStatus(id, [&](config::Folder& f) {
    f.Status = std::string(config::kStatusError);
    f.LastSyncAt = now;
    // The text may come from a server: what is kept and shown with every folder is bounded.
    f.LastError = core::PeerText(message);
  });
}

void SyncEngine::reportNotSyncing(const std::string& id, const std::string& message) {
  recordStatus(id, [&](config::Folder& f) {
    f.Status = std::string(config::kStatusNotSyncing);
    f.LastError = core::PeerText(message);
  });
}

std::optional<SeenServer> SyncEngine::rediscoverServer(const core::Context& ctx, const std::string& deviceID) {
  if (deviceID.empty() || !ops_.Discover) return std::nullopt;
  auto seen = ops_.Discover(ctx.WithTimeout(std::chrono::seconds(3)));
  if (!seen) return std::nullopt;
  auto it = std::ranges::find_if(*seen, [&](const SeenServer& s) {
    return s.DeviceID == deviceID && !s.IP.empty() && s.Port != 0;
  });
  if (it == seen->end()) return std::nullopt;
  if (auto s = config::UpdateConnectedServerAddress(appDir_, deviceID, it->IP, it->Port); !s)
    core::Logf("warn: SyncEngine: persist new address for {}: {}", deviceID, s.error());
  return *it;
}

}  // namespace lan
