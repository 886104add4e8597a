/*
 * Keeps every connected, unpaused folder copied to its LAN server by running a repeating loop of
 * passes for each folder. Reconcile compares the folder records with the connected servers, then
 * starts or cancels loops in cancels_. Each pass runs on its own jthread from startPassLocked and
 * calls runOnePass, which loads the folder and server, gets a token and credentials (trying a
 * rediscovered address if needed), copies, and writes the outcome to the folder record. Once a
 * pass ends, the next one is scheduled either through ops_.After or as an entry in timers_, which
 * runScheduler serves; the scheduler also joins ended pass threads. mu_ guards cancels_, timers_,
 * passes_ and woken_, and a pass thread takes it only after its work is done.
 */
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
// Shown both when the folder's server is no longer in the connected list and when the server
// answers 403.
constexpr std::string_view kAccessRemoved = "Access to this server was removed";

}  // namespace

// Appends "/rclone" to the given directory with no check of a trailing separator.
std::string RcloneBinaryPath(const std::string& appDir) { return appDir + "/rclone"; }

bool isForbidden(const core::Error& err) { return core::Is(err, syncErrForbidden); }

SyncEngine::SyncEngine(std::shared_ptr<config::Config> cfg, std::string appDir, SyncOps ops)
    : cfg_(std::move(cfg)),
      appDir_(std::move(appDir)),
      ops_(std::move(ops)),
      scheduler_([this](std::stop_token stop) { runScheduler(std::move(stop)); }) {}

// The order matters. StopAll cancels every loop, so running passes end soon and any next pass they
// ask for returns at once. The scheduler is then stopped and joined, so it can neither start
// passes nor join them concurrently. The remaining passes are moved out under mu_ and destroyed
// outside it, because a pass thread takes mu_ as it ends, and joining it with mu_ held would never
// return.
SyncEngine::~SyncEngine() {
  StopAll();
  scheduler_.request_stop();
  scheduler_.join();
  std::vector<std::unique_ptr<Pass>> passes;
  {
    std::lock_guard lk(mu_);
    passes.swap(passes_);
  }
  // Destroying them joins them; each ends soon after its context was cancelled.
}

// Example: 2 failures double 30 to 60 and then 120. With 4, the loop goes 30, 60, 120, 240, 480
// and stops because 480 is not below 300; min gives 300. The loop stops as soon as d reaches 300,
// so a large failure count cannot overflow.
std::chrono::seconds SyncEngine::retryDelay(int failures) {
  std::chrono::seconds d(30);
  for (int i = 0; i < failures && d < std::chrono::seconds(300); ++i) d *= 2;
  return std::min(d, std::chrono::seconds(300));
}

// A folder left "syncing" by a process that stopped has no pass behind it, so it becomes an error
// and keeps its LastSyncAt. A failed update is logged and the other folders are still handled.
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
  // The lock is held through the file reads, so two Reconciles never interleave their changes to
  // cancels_.
  std::lock_guard lk(mu_);
  auto folders = config::LoadFolders(appDir_);
  if (!folders) {
    core::Logf("warn: SyncEngine: reconcile: load folders: {}", folders.error());
    return;
  }
  std::set<std::string> connected;
  // When the server list cannot be read, `connected` stays empty and every loop is cancelled
  // below; a test relies on this.
  if (auto servers = config::LoadConnectedServers(appDir_); servers) {
    for (const auto& s : *servers) connected.insert(s.DeviceID);
  } else {
    core::Logf("warn: SyncEngine: reconcile: load connected servers: {}", servers.error());
  }
  std::set<std::string> wanted;
  for (const auto& f : *folders) {
    // A folder is wanted only if it is unpaused, has a device and a source, and that device is
    // connected. Pausing a folder therefore cancels its loop here.
    if (!f.Paused && !f.DestDeviceID.empty() && !f.DestSource.empty() && connected.contains(f.DestDeviceID))
      wanted.insert(f.ID);
  }
  for (auto it = cancels_.begin(); it != cancels_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
    } else {
      // Cancelling reaches a running pass through its context; a pending timer for that loop is
      // dropped by the scheduler.
      it->second->ctx.Cancel();
      it = cancels_.erase(it);
    }
  }
  for (const auto& id : wanted) {
    // A loop that is still wanted is kept as it is, with its failure count and its pending wait.
    if (cancels_.contains(id)) continue;
    // Not derived from any caller: the loop outlives the request that asked for it.
    auto loop = std::make_shared<Loop>(Loop{id, core::Context::Background().WithCancel()});
    cancels_.emplace(id, loop);
    startPassLocked(loop);  // the first pass runs at once
  }
  // A cancelled loop's timer is dropped now rather than when it falls due.
  wakeScheduler();
  // Called after every change of the folder list: whoever follows the folders looks again.
  progress_.Changed();
}

// Because cancels_ is cleared, a later Reconcile starts fresh loops for every wanted folder.
void SyncEngine::StopAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, loop] : cancels_) loop->ctx.Cancel();
  cancels_.clear();
  wakeScheduler();
}

void SyncEngine::wakeScheduler() {
  // The flag keeps a wake from being lost when the scheduler is not yet waiting: its wait
  // predicate sees the flag and returns at once.
  woken_ = true;
  wake_.notify_all();
}

void SyncEngine::startPass(const std::shared_ptr<Loop>& loop) {
  std::lock_guard lk(mu_);
  startPassLocked(loop);
}

// The caller holds mu_. Returning early for a cancelled loop is how a loop ends: its next pass is
// never started.
void SyncEngine::startPassLocked(const std::shared_ptr<Loop>& loop) {
  if (loop->ctx.Done()) return;
  auto pass = std::make_unique<Pass>();
  // The raw pointer stays valid while the thread runs, because the Pass lives on the heap behind a
  // unique_ptr and is erased only after `done` is set.
  Pass* self = pass.get();
  // The thread cannot set `done` before the Pass is pushed below: it takes mu_ first, and the
  // caller holds mu_ until then.
  pass->thread = std::jthread([this, loop, self] {
    // A good pass resets the count, so the next wait is 30 s; each failed pass adds one, and the
    // delay doubles with it.
    loop->failures = runOnePass(loop->id, loop->ctx) ? 0 : loop->failures + 1;
    auto delay = retryDelay(loop->failures);
    // A test's timer may start the next pass at once, which takes mu_: it is called unlocked.
    if (ops_.After) ops_.After(delay, [this, loop] { startPass(loop); });
    std::lock_guard lk(mu_);
    // With the engine's own timers, the next pass is queued unless the loop was cancelled during
    // this pass.
    if (!ops_.After && !loop->ctx.Done()) timers_.emplace(Clock::now() + delay, loop);
    // Past this point the thread only leaves the lock, so the scheduler may join it.
    self->done = true;
    wakeScheduler();
  });
  passes_.push_back(std::move(pass));
}

void SyncEngine::runScheduler(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    // Joining under the lock is safe: an ended pass has left the lock for good.
    std::erase_if(passes_, [](const std::unique_ptr<Pass>& p) { return p->done; });
    // Cancelled loops lose their timers here instead of waking the scheduler when they fall due.
    std::erase_if(timers_, [](const auto& t) { return t.second->ctx.Done(); });
    const auto now = Clock::now();
    // Every entry that is due is started, earliest first, since the multimap is ordered by time.
    while (!timers_.empty() && timers_.begin()->first <= now) {
      auto loop = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      startPassLocked(loop);
    }
    // The flag is cleared while mu_ is still held, so only a wake after this scan ends the coming
    // wait.
    woken_ = false;
    if (timers_.empty()) {
      // The stop_token variant returns once request_stop is called, which is how the destructor
      // ends an idle scheduler.
      wake_.wait(lk, stop, [this] { return woken_; });
    } else {
      // The wait ends at the earliest due time, at a wake, or at a stop, whichever comes first.
      wake_.wait_until(lk, stop, timers_.begin()->first, [this] { return woken_; });
    }
  }
}

// Returns true for a healthy pass, including one that had nothing to do, and false for a failure;
// the caller's failure count, and so the next wait, rests on this.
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
    // A folder that was removed counts as healthy; its loop keeps waiting until a Reconcile
    // cancels it.
    if (it == folders->end()) return true;
    folder = std::move(*it);
  }
  // A pause or a lost destination since the loop started ends the pass without touching the
  // status.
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
      // Counts as healthy, so the next wait stays at 30 s, as the disconnect test checks.
      reportNotSyncing(id, std::string(kAccessRemoved));
      return true;
    }
    server = std::move(*it);
  }

  recordStatus(id, [](config::Folder& f) {
    // The Paused check runs on the record as it is stored now, so a pause stored after the folder
    // was read is not overwritten with "syncing".
    if (!f.Paused) f.Status = std::string(config::kStatusSyncing);
  });

  auto token = ops_.FreshAccessToken(ctx);
  if (!token) {
    // If the token request was cut short by a pause, no error is written over the folder.
    if (pausedMeanwhile(id, ctx)) return true;
    reportError(id, "could not verify your account: " + token.error().message());
    return false;
  }

  // The host is kept in its own variable so the copy can go to a rediscovered address.
  std::string host = server->Host;
  auto cred = ops_.Authorize(ctx, host, server->Port, *token, folder->DestSource);
  if (!cred) {
    // A refusal is not retried at another address: the server itself answered.
    if (isForbidden(cred.error())) {
      reportNotSyncing(id, std::string(kAccessRemoved));
      return true;
    }
    auto found = rediscoverServer(ctx, folder->DestDeviceID);
    if (found && (found->IP != server->Host || found->Port != server->Port)) {
      core::Logf("info: SyncEngine: {} moved to {}:{}, retrying", folder->DestDeviceID, found->IP, found->Port);
      cred = ops_.Authorize(ctx, found->IP, found->Port, *token, folder->DestSource);
      // The host changes only when the retry succeeds, so the copy goes to the server that issued
      // the credentials.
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
  // Finish follows every Copy, so the progress entry is gone whether the copy succeeded or failed.
  progress_.Finish(id);
  if (!stats) {
    if (pausedMeanwhile(id, ctx)) return true;
    reportError(id, stats.error().message());
    return false;
  }
  // Files that failed make the whole pass a failure; the byte count is not recorded.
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

// Returns false unless the context has ended. A cancel for any other reason, such as StopAll or
// the server leaving the list, also returns false, and the caller records its error as usual.
bool SyncEngine::pausedMeanwhile(const std::string& id, const core::Context& ctx) {
  if (!ctx.Done()) return false;
  bool paused = false;
  recordStatus(id, [&](config::Folder& f) {
    paused = f.Paused;
    // Only a "syncing" status is changed; any other status is left as stored.
    if (paused && f.Status == config::kStatusSyncing) f.Status = std::string(config::kStatusNotSyncing);
  });
  return paused;
}

void SyncEngine::reportError(const std::string& id, const std::string& message) {
  std::string now = core::NowRFC3339();
  recordStatus(id, [&](config::Folder& f) {
    f.Status = std::string(config::kStatusError);
    // Errors also set LastSyncAt, so an error shows when it happened.
    f.LastSyncAt = now;
    // The text may come from a server: what is kept and shown with every folder is bounded.
    f.LastError = core::PeerText(message);
  });
}

void SyncEngine::reportNotSyncing(const std::string& id, const std::string& message) {
  // LastSyncAt is left alone here.
  recordStatus(id, [&](config::Folder& f) {
    f.Status = std::string(config::kStatusNotSyncing);
    f.LastError = core::PeerText(message);
  });
}

// Returns nullopt without a Discover op, for an empty device ID, for a failed browse, or when no
// usable entry matches.
std::optional<SeenServer> SyncEngine::rediscoverServer(const core::Context& ctx, const std::string& deviceID) {
  if (deviceID.empty() || !ops_.Discover) return std::nullopt;
  // The 3 s bound comes from the pass context, so a pause still cuts the browse short.
  auto seen = ops_.Discover(ctx.WithTimeout(std::chrono::seconds(3)));
  if (!seen) return std::nullopt;
  auto it = std::ranges::find_if(*seen, [&](const SeenServer& s) {
    // Entries without an IP or with port 0 are skipped; the test's {"dev-1", "", 9443} relies on
    // this.
    return s.DeviceID == deviceID && !s.IP.empty() && s.Port != 0;
  });
  if (it == seen->end()) return std::nullopt;
  // A failed save is only logged; the address is still returned and used for this pass.
  if (auto s = config::UpdateConnectedServerAddress(appDir_, deviceID, it->IP, it->Port); !s)
    core::Logf("warn: SyncEngine: persist new address for {}: {}", deviceID, s.error());
  return *it;
}

}  // namespace lan
