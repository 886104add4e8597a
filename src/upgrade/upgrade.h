// Self-upgrade below the HTTP layer: the console's upgrade check, the download of a new build
// with its progress, the build's verification, and the swap that puts it in place of the running
// program. Nothing here keeps state and every function may be called from any thread; the API's
// upgrade-in-progress flag makes sure that one upgrade at a time uses the files.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/json.h"

namespace upgrade {

// The only binary this program upgrades: itself.
inline constexpr std::string_view kClientBinaryKey = "corvane_client";
// The platform named in the check: a Linux build must never be offered a Windows build.
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::chrono::seconds kCheckTimeout{15};
// A download that receives nothing for this long is cut off.
inline constexpr std::chrono::seconds kDownloadStallTimeout{60};
inline constexpr std::string_view kDownloadPrefix = "corvane-auto-backup-upgrade-";

// Where the upgrade differs between a service and a test.
struct Settings {
  std::chrono::milliseconds StallTimeout = kDownloadStallTimeout;
  // Where the download and the swap script go; empty means the system's temporary directory.
  std::string TempDir;
  // The program the swap script stops and starts the service with.
  std::string ServiceTool = "systemctl";
};

// Settings with the environment's CVB_UPGRADE_SERVICE_TOOL and CVB_UPGRADE_STALL_SECONDS applied
// where they are set (tests point the swap at a stand-in service tool and shorten the stall).
Settings SettingsFromEnvironment();

// The console's answer to an upgrade check (upgradeCheckResponse).
struct CheckResponse {
  std::string LatestVersion;
  std::string CurrentVersion;
  bool HasUpdate = false;
  std::map<std::string, std::string> Binaries;
  std::string Platform;
  std::string Client;  // left out of the JSON when empty
};

core::Status Decode(const core::Json& j, CheckResponse& out);
// The fields in declaration order, with the console's keys.
core::OrderedJson ToJSON(const CheckResponse& r);

// The console answered the check with a status other than 200: "update server returned HTTP %d".
extern const core::Error ErrCheckStatus;
// The check's answer could not be used: "invalid response from update server: <reason>".
extern const core::Error ErrCheckAnswer;

// Asks the console at `backendURL` whether a build newer than `installedVersion` exists. Errors
// wrap ErrCheckStatus or ErrCheckAnswer with their final text; any other error is the transport's,
// which each caller introduces in its own words.
core::Result<CheckResponse> Check(const core::Context& ctx, const core::HttpClient& http, const std::string& backendURL,
                                  const std::string& installedVersion);

// The address of the build to install, when the answer offers one: has_update and a non-empty
// corvane_client address. Empty otherwise.
std::string OfferedBuild(const CheckResponse& r);
// An offered build must come with a version ("1.2.3", "v2.0.0-rc.1") and an http or https
// address before anything is downloaded or recorded; the error wraps ErrCheckAnswer.
core::Status ValidateOffer(const CheckResponse& r);

// Downloads `url` into a fresh file at `dest` (owner-only; whatever stood there is replaced).
// `progress`, when given, receives whole percentages whenever they change, and 100 once at the
// end (the only call when the length is not declared). A status other than 200 is "download
// returned %d"; a body shorter or longer than its declared length is an error. On any failure the
// file is removed. The body goes through one 32 KiB buffer straight into the file.
core::Status DownloadWithProgress(const core::Context& ctx, const core::HttpClient& http, const std::string& url,
                                  const std::filesystem::path& dest, const std::function<void(int)>& progress);

// The temporary directory of `s`, the file a build is downloaded to, and the name it takes once
// verified (the swap copies only that one, so a later download cannot change what it installs).
std::filesystem::path TempDir(const Settings& s);
std::filesystem::path DownloadPath(const Settings& s);
std::filesystem::path VerifiedPath(const Settings& s);
// The installed executable in the install directory.
std::filesystem::path TargetPath(const std::string& appDir);

// Checks the downloaded build at `path` (fetched from `url`) and, when it passes, renames it to
// VerifiedPath. Errors read "downloaded build failed verification: <reason>"; the file is then
// removed.
core::Status VerifyBuild(const core::Context& ctx, const core::HttpClient& http, const Settings& s,
                         const std::string& url, const std::string& appDir);

// Starts the swap of the verified build over `target` outside this process, without waiting.
core::Status scheduleDeviceAdminSwap(const Settings& s, const std::filesystem::path& downloaded,
                                     const std::filesystem::path& target);

}  // namespace upgrade
