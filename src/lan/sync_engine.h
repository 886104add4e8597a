// SyncEngine keeps every folder that has a LAN destination copied to its server, over and over:
// one loop per folder, each on its own thread, with back-off after failures and the folder's
// progress written to its record. A paused folder gets no loop. Reconcile and StopAll may be
// called from any thread; the loops share nothing but the record files, whose updates are
// serialised by the config module, and the progress store, which has its own lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <atomic>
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
  // Waits the given time; false when the context ended first.
  std::function<bool(const core::Context&, std::chrono::seconds)> Wait;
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
  void runFolderLoop(const std::string& id, const core::Context& ctx);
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

  std::mutex mu_;  // guards cancels_; held through Reconcile and StopAll
  std::map<std::string, core::Context> cancels_;
  // One thread per loop, owned here: finished ones are joined at the next Reconcile, the rest
  // when the engine is destroyed, so no loop outlives the engine it uses. Guarded by mu_.
  struct Loop {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Loop> loops_;
};

// True when an authorization error is the server's refusal of this user.
bool isForbidden(const core::Error& err);

// The copy tool in the install directory.
std::string RcloneBinaryPath(const std::string& appDir);

}  // namespace lan
