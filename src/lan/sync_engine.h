// SyncEngine keeps every folder that has a LAN destination copied to its server, over and over:
// one loop per folder, with back-off after failures and the folder's progress written to its
// record. A paused folder gets no loop. A loop holds a thread only while a pass runs (passes of
// different folders run in parallel); its waits between passes are entries in one timer queue,
// served by the engine's one scheduler thread, so a hundred idle folders cost no hundred threads.
// Reconcile and StopAll may be called from any thread; the passes share nothing but the record
// files, whose updates are serialised by the config module, and the progress store, which has its
// own lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include "config/config.h"
#include "config/folders.h"
#include "core/context.h"
#include "core/error.h"
#include "lan/progress.h"
#include "lan/rclone_copy.h"
#include "lan/server_api.h"

namespace lan {

// A server seen on the LAN, as rediscovery needs it.
struct SeenServer {
  std::string DeviceID;
  std::string IP;
  int Port = 0;
};

// What a pass does to the outside world. The program wires in the console session, the server
// exchange, rclone and the DNS-SD browse (main.cpp); tests give their own to run passes in
// milliseconds.
struct SyncOps {
  std::function<core::Result<std::string>(const core::Context&)> FreshAccessToken;
  std::function<core::Result<syncAuthorizeResponse>(const core::Context&, const std::string& host, int port,
                                                    const std::string& token, const std::string& source)>
      Authorize;
  // Calls the last argument with each statistics line while the copy runs.
  std::function<core::Result<CopyOutcome>(const core::Context&, const config::Folder&, const std::string& host,
                                          const syncAuthorizeResponse&,
                                          const std::function<void(const CopyStats&)>&)>
      Copy;
  // A browse of the LAN bounded by the given context (the engine gives it 3 seconds).
  std::function<core::Result<std::vector<SeenServer>>(const core::Context&)> Discover;
  // The wait after a pass: calls `next` once `delay` has passed. Empty in the program, where the
  // engine's own timer queue does it; tests give their own to decide when a wait ends. `next`
  // starts the loop's next pass unless the loop was cancelled meanwhile; it must not be called
  // once the engine is destroyed.
  std::function<void(std::chrono::seconds delay, std::function<void()> next)> After;
};

class SyncEngine {
 public:
  SyncEngine(std::shared_ptr<config::Config> cfg, std::string appDir, SyncOps ops);
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  void ClearStaleSyncing();
  void Reconcile();
  void StopAll();

  // The running copies' progress; it also counts every status the loops write and every
  // Reconcile, so that a reader waiting on it learns of each change of the folders.
  const ProgressStore& Progress() const { return progress_; }

  // The wait after a pass: 30 s when healthy, then doubled per consecutive failure up to 300 s.
  static std::chrono::seconds retryDelay(int failures);

 private:
  // One folder's loop: its cancellation and its count of consecutive failed passes, which only
  // its own passes touch (they never overlap).
  struct Loop {
    std::string id;
    core::Context ctx;
    int failures = 0;
  };
  using Clock = std::chrono::steady_clock;

  // Starts the loop's next pass on a thread of its own, unless the loop was cancelled. Takes mu_.
  void startPass(const std::shared_ptr<Loop>& loop);
  void startPassLocked(const std::shared_ptr<Loop>& loop);
  // With mu_ held: the scheduler looks at its timers and passes again.
  void wakeScheduler();
  // Runs the timer queue and joins the passes that ended, until the engine is destroyed.
  void runScheduler(std::stop_token stop);
  bool runOnePass(const std::string& id, const core::Context& ctx);
  void reportError(const std::string& id, const std::string& message);
  void reportNotSyncing(const std::string& id, const std::string& message);
  // True when the pass was cut short because its folder was paused; the folder then reads
  // "not_syncing" (not the copy's error) if the pass had marked it "syncing".
  bool pausedMeanwhile(const std::string& id, const core::Context& ctx);
  // Writes a change to the folder's record; a failed write is logged, since the folder would
  // otherwise show a stale status with nothing said.
  void recordStatus(const std::string& id, const std::function<void(config::Folder&)>& change);
  // Looks for the server on the LAN; records and returns its address when found.
  std::optional<SeenServer> rediscoverServer(const core::Context& ctx, const std::string& deviceID);

  std::shared_ptr<config::Config> cfg_;
  std::string appDir_;
  SyncOps ops_;
  ProgressStore progress_;

  std::mutex mu_;  // guards everything below; held through Reconcile and StopAll
  std::condition_variable_any wake_;  // the scheduler looks again: a timer, an ended pass, a cancel
  bool woken_ = false;
  std::map<std::string, std::shared_ptr<Loop>> cancels_;
  // The waiting loops, by the moment their next pass is due.
  std::multimap<Clock::time_point, std::shared_ptr<Loop>> timers_;
  // One thread per running pass, owned here: the scheduler joins each soon after it ends, the
  // destructor the rest, so no pass outlives the engine it uses.
  struct Pass {
    std::jthread thread;
    bool done = false;
  };
  std::vector<std::unique_ptr<Pass>> passes_;
  std::jthread scheduler_;  // last: it starts once everything it uses exists
};

// True when an authorization error is the server's refusal of this user.
bool isForbidden(const core::Error& err);

// The copy tool in the install directory.
std::string RcloneBinaryPath(const std::string& appDir);

}  // namespace lan
