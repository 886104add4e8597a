// WANSync is the one long-lived task that carries out the organisation's WAN backups on this
// computer. It polls the console for the backups of every machine registration this computer
// holds and keeps the local Syncthing in line with that list: new and changed backups are
// configured once the console names their peer device and folder, backups that disappeared are
// torn down. On the way it reports the local Syncthing device ID to the console. It also serves
// the API handlers: registration with an organisation on demand, the list of backups, and a
// wake-up after a change.
//
// EnsureRegistered, List and Poke may be called from any thread at any time. The loop runs on
// its own thread from Start until Stop (or destruction); passes over the configured backups are
// serialised by a lock of their own, which is never taken while the Config lock is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/cloud.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "syncthing/client.h"

namespace wan {

// The wait after a pass that went through, and after one that stopped early.
inline constexpr std::chrono::seconds kPassWait{300};
inline constexpr std::chrono::seconds kRetryWait{15};
// One console request of the loop (renewal, each backup list, each device-ID report), and one
// Reconcile or RemoveFolder.
inline constexpr std::chrono::seconds kLoopRequestTimeout{30};
// Reading the local Syncthing's device ID.
inline constexpr std::chrono::seconds kDeviceIDTimeout{10};
// In the install directory: the Syncthing folder of every backup this program configured, by
// backup ID, kept across runs so that a backup deleted while the program was not running (or
// was killed before its pass) still has its folder torn down.
inline constexpr std::string_view kWANFoldersFile = "wan-folders.json";
// The machine name registered when the host name cannot be read.
inline constexpr std::string_view kFallbackMachineName = "Corvane Auto Backup";

// Whether an ID the console or a request gave (backup, folder, machine, organisation) is fit to
// keep and to put into a request: the form of a device ID, 1 to 128 bytes without "/", "\\" or
// control characters.
bool ValidConsoleID(std::string_view id);

// Whether the path has a ".." element under either separator, "/" or "\\": a path that climbs
// out of its folder under one platform's rules does so under the other's.
bool HasParentElement(std::string_view path);

// Whether a local folder path is fit to hand to Syncthing: absolute on this platform, no control
// character and no ".." element.
bool UsableLocalPath(std::string_view path);

struct WANSyncOptions {
  std::string SyncthingURL = std::string(syncthing::kLocalBaseURL);
  std::chrono::milliseconds PassWait = kPassWait;
  std::chrono::milliseconds RetryWait = kRetryWait;
  std::function<std::string()> HostName;  // platform::HostName when empty
  // Runs after every pass with its outcome (tests wait on it).
  std::function<void(bool wentThrough)> AfterPass;
};

class WANSync {
 public:
  WANSync(std::shared_ptr<config::Config> cfg, WANSyncOptions opts = {});
  // Stops the loop and waits for it.
  ~WANSync();
  WANSync(const WANSync&) = delete;
  WANSync& operator=(const WANSync&) = delete;

  // Starts the loop on its own thread; its first pass runs at once. Call once.
  void Start();
  // Cancels the loop and every request it has under way, and waits for its thread to end.
  void Stop();
  // Ends the loop's current wait at once. Signals that arrive during a pass give one more pass
  // right after it, however many there were. Never waits.
  void Poke();

  // The backups of every machine registration of this computer, in the order of the machine IDs;
  // the first failed list is the error.
  core::Result<std::vector<cloud::Backup>> List(const core::Context& ctx, std::string_view token);

  // This computer's machine ID in the organisation, registering it with the console first when
  // none is stored. Console errors are returned unchanged.
  core::Result<std::string> EnsureRegistered(const core::Context& ctx, std::string_view orgID);

 private:
  void pollLoop(std::stop_token stop);
  bool tick();
  void reconcile(const std::map<std::string, cloud::Backup>& wanted);
  static bool sameBackup(const cloud::Backup& a, const cloud::Backup& b);
  // Writes recorded_ to kWANFoldersFile; a failure is logged.
  void saveRecorded() const;
  // Why Syncthing must not be given this backup, checked before any request; none when fit.
  core::Status pairable(const cloud::Backup& b) const;
  std::optional<syncthing::Client> syncthingClient() const;
  std::optional<std::string> syncthingDeviceID(const core::Context& parent) const;
  core::Status ensureDeviceIDReported(const std::string& token, const std::string& base, const std::string& deviceID);
  std::vector<std::string> registeredMachineIDs() const;
  std::string machineIDForOrg(std::string_view orgID) const;

  std::shared_ptr<config::Config> cfg_;
  std::string appDir_;
  WANSyncOptions opts_;
  core::Context ctx_;

  // The wake-up queue of capacity one.
  std::mutex pokeMu_;
  std::condition_variable_any pokeCv_;
  bool poked_ = false;

  std::mutex mu_;  // guards applied_; held through one reconcile
  // The backups whose Syncthing folder this run configured, each as it was then.
  std::map<std::string, cloud::Backup> applied_;
  // Backup ID -> Syncthing folder ID of every folder this program gave Syncthing, in this run or
  // an earlier one, until it is torn down: written before Syncthing is asked, so it always holds
  // at least the backups of applied_.
  std::map<std::string, std::string> recorded_;

  std::jthread loop_;
};

// The loop as start-up builds it.
std::unique_ptr<WANSync> NewWANSync(std::shared_ptr<config::Config> cfg);

}  // namespace wan
