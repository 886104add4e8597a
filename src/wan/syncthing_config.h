// Provisioning of the WAN sync service, the Syncthing that runs beside the program as a service of
// its own through a wrapper in the install directory. On every start the program makes sure that
// Syncthing's REST API key exists (syncthing-api.key), writes it into the wrapper's XML file (the
// STGUIAPIKEY environment entry the wrapper hands to Syncthing), registers and starts the service
// (restarting it when the key in the XML file has just changed), and then makes the configured
// relay Syncthing's only listen address. The wrapper, its XML file and Syncthing are never
// created here. All of it runs in one start-up task; the WAN backup loop reads the key with
// SyncthingAPIKey on every pass. Both files are replaced atomically, so a crash never leaves the
// wrapper without a readable configuration.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "platform/process.h"

namespace wan {

inline constexpr std::string_view kSyncthingKeyFile = "syncthing-api.key";
inline constexpr std::string_view kSyncthingServiceXMLFile = "corvane-auto-backup-syncthing-service.xml";
inline constexpr std::string_view kSyncthingServiceName = "CorvaneAutoBackupSyncthing";

// A service command (the wrapper's or the service manager's) that has not ended by then is killed
// and counts as failed: a hung wrapper must not hold provisioning for ever.
inline constexpr std::chrono::seconds kServiceCommandTimeout{120};
// The whole relay step, like one Syncthing request.
inline constexpr std::chrono::seconds kRelayTimeout{15};

// The key from the key file without surrounding white space; "" when the file is missing,
// unreadable, empty, or holds something that is not a key.
std::string SyncthingAPIKey(const std::string& appDir);

// The key, made when there is none: 32 random bytes as 64 lower-case hexadecimal digits, written
// with a line feed to the key file (mode 0600; logged as "info: syncthing: generated new API key
// at <path>"). An existing key is returned as it is. Errors: "generate syncthing api key: ...",
// "write <path>: ...", and "<path> does not hold an API key: ..." for a file whose content could
// not be a key (the file is then left alone).
core::Result<std::string> EnsureSyncthingKey(const std::string& appDir);

// Provisions the service, in order, each of the first three steps ending it with its error: the
// key; the key into the XML file (a missing XML file is no error, nothing is patched); registration
// through the wrapper ("register WAN sync service: ..."); then a restart when the XML file changed,
// else a start. Start and stop failures are logged, never returned. `commandTimeout` bounds each
// service command (shorter only in tests).
core::Status WriteSyncthingConfig(const std::string& appDir,
                                  std::chrono::milliseconds commandTimeout = kServiceCommandTimeout);

// Makes Config's syncthing_relay_url the only listen address of the Syncthing at
// syncthing::kLocalBaseURL. Nothing happens without a relay URL; without a key it logs
// "info: syncthing-relay: WAN sync not provisioned yet — skipping"; a failure is logged as
// "warn: syncthing-relay: could not configure relay: ..." and not retried. `timeout` bounds the
// whole step (shorter only in tests).
void EnsureSyncthingRelay(config::Config& cfg, std::chrono::milliseconds timeout = kRelayTimeout);

// ---- The steps, for tests ------------------------------------------------------------------

// Finds the XML entries `<env name="NAME" value="..."/>`: "<env", white space, name="NAME",
// white space, value=", a value without double quotes (maybe empty), the closing quote, optional
// white space, "/>". Case-sensitive; white space is space, tab, CR, LF and form feed; the
// attributes must stand in this order and in double quotes. A hand-written matcher, not a regular
// expression: it needs no stack however long the value, and is built at compile time.
class EnvEntryPattern {
 public:
  constexpr explicit EnvEntryPattern(std::string_view name) : name_(name) {}

  // One match: text[begin, valueBegin) runs from "<env" up to the value's opening quote included,
  // text[valueEnd, end) from its closing quote to "/>" included.
  struct Match {
    std::size_t Begin, ValueBegin, ValueEnd, End;
  };
  // Every match, leftmost first, none overlapping.
  std::vector<Match> FindAll(std::string_view text) const;

 private:
  bool matchAt(std::string_view text, std::size_t at, Match& m) const;
  std::string_view name_;
};

inline constexpr EnvEntryPattern kAPIKeyEnvPattern{"STGUIAPIKEY"};

// Sets the value of every entry `pattern` finds in the file at `path` to `key`, leaving every
// other byte as it was. Returns whether the file changed (it is not written when nothing would
// change). A missing file: false, no error. Errors: "read <path>: ...", "<path>: no matching
// <env> placeholder to patch", "write <path>: ...".
core::Result<bool> patchServiceXMLEnv(const std::string& path, const EnvEntryPattern& pattern, std::string_view key);

// patchServiceXMLEnv on the wrapper's XML file in the install directory.
core::Result<bool> publishSyncthingKey(const std::string& appDir, std::string_view key);

// The wrapper in the install directory.
std::string syncthingWrapperPath(const std::string& appDir);

// How this platform registers, starts and stops the service, and which exit codes count as
// success beyond 0.
struct SyncthingServiceCommands {
  platform::Command Install;
  int AlreadyInstalled;  // success without a log line
  platform::Command Start;
  std::vector<int> StartAlsoOK;
  platform::Command Stop;
};
SyncthingServiceCommands ServiceCommands(const std::string& appDir);

core::Status ensureSyncthingServiceInstalled(const std::string& appDir,
                                             std::chrono::milliseconds timeout = kServiceCommandTimeout);
void startSyncthingService(const std::string& appDir, std::chrono::milliseconds timeout = kServiceCommandTimeout);
void restartSyncthingService(const std::string& appDir, std::chrono::milliseconds timeout = kServiceCommandTimeout);

}  // namespace wan
