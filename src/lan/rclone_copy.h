// One copy of a local folder to a LAN server over SFTP, run by the rclone copy tool with the
// credentials that authorizeSync issued, and the reading of the tool's statistics. Each call
// starts its own process and keeps its own output, so copies of different folders may run at
// the same time from different threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "config/folders.h"
#include "core/context.h"
#include "core/error.h"
#include "lan/progress.h"
#include "lan/server_api.h"

namespace lan {

// The longest one copy may run before it is killed and reported as timed out.
inline constexpr std::chrono::milliseconds kCopyTimeout = std::chrono::hours(2);

// What one copy did: bytes transferred and the number of files that failed.
struct CopyOutcome {
  std::int64_t Bytes = 0;
  int Errors = 0;

  bool operator==(const CopyOutcome&) const = default;
};

// Where on the server the folder goes: DestPath joined with the last element of the local path
// (Windows rules on every platform: either separator, a drive is not an element), cleaned as a
// slash path; a drive or file-system root goes straight into DestPath.
std::string remoteDestPath(const config::Folder& folder);

// A value as the copy tool's connection strings take it: in double quotes, inner ones doubled,
// so that no text can end the value early or add a parameter.
std::string QuoteRemoteValue(std::string_view value);

// What a copy takes besides the folder and its credentials.
struct CopyOptions {
  // The copy tool's --bwlimit, already checked with ValidateBandwidthLimit; empty for none.
  std::string BandwidthLimit;
  // Called with each statistics line (one a second) while the copy runs, on the calling thread.
  std::function<void(const CopyStats&)> OnStats;
};

// Runs `rclonePath` as "copy <folder.Path> :sftp,host=..,port=..,user=..:<remote path>
// --create-empty-src-dirs --use-json-log --stats-log-level NOTICE --stats 1s --config \"\"", then
// "--bwlimit <limit>" when there is one and "--exclude <pattern>" for each of the folder's
// exclusions, every value an argument of its own. The password reaches the tool obscured in its
// environment (RCLONE_SFTP_PASS), never on its command line, which every local user can read.
// Killed when `ctx` ends or after `timeout`. Errors: "could not prepare sync credential: ...",
// "sync timed out after <timeout> — will retry" (the time-out passed while `ctx` was live),
// "rclone copy failed: ..." (not started, non-zero exit, or killed).
core::Result<CopyOutcome> runRcloneCopy(const std::string& rclonePath, const core::Context& ctx,
                                        const config::Folder& folder, const std::string& host,
                                        const syncAuthorizeResponse& auth, const CopyOptions& options = {},
                                        std::chrono::milliseconds timeout = kCopyTimeout);

// The last statistics line in the tool's JSON log (its standard error): `stats.bytes` and
// `stats.errors`, missing keys counting 0; lines that are not such JSON are skipped, and a line
// of 64 KiB or more ends the reading. No statistics line: zero bytes, no failed files.
CopyOutcome parseRcloneStats(std::string_view output);

// A duration as Go writes it ("2h0m0s", "1m30s", "1.5s", "300ms"), the form of the time-out text.
std::string GoDuration(std::chrono::milliseconds d);

}  // namespace lan
