// Whole-file reads, atomic replacement of a file, and setting aside a file that cannot be decoded.
// A reader never sees a half-written file: writeFileAtomic writes a temporary file beside the
// target and renames it into place. All functions are safe to call from any thread; of two
// concurrent writes to one path, the later rename wins whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timefmt.h"

namespace config {

// Wrapped by the error of a read whose file does not exist: Is(err, ErrNotExist).
extern const core::Error ErrNotExist;

// Mode of every file that holds secrets or records: read and write for the owner only.
inline constexpr std::filesystem::perms kPrivateFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// The whole content of a file. Errors read "open <path>: <reason>" or "read <path>: <reason>".
core::Result<std::string> ReadFile(const std::filesystem::path& path);

// Replaces `path` with `data` in one step: the old content or the new, never a mix. On failure
// the old file is left as it was and the temporary file is gone.
core::Status writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                             std::filesystem::perms mode);

// Deletes what a writeFileAtomic cut short by a crash left in `dir` (files named
// "<name>.tmp-<digits>"; they may hold secrets). Returns how many were removed.
int RemoveLeftoverTempFiles(const std::filesystem::path& dir);

// Renames an undecodable file to "<path>.corrupt-YYYYMMDD-hhmmss" (UTC, from `now`) and logs
// why. False, with an error logged, when the file could not be moved.
bool quarantineCorruptFile(const std::filesystem::path& path, const core::Error& cause,
                           core::SysTime now = std::chrono::system_clock::now());

}  // namespace config
