/*
 * Reads whole files, replaces a file atomically by writing a uniquely named temporary file beside
 * it and renaming it over the target, moves an undecodable file aside under a time stamp, and
 * removes temporary files that an interrupted write left behind. writeFileAtomicFailingAt performs
 * the whole write in order: create, chmod, write, sync, close, rename, then a directory sync. Any
 * one of those steps can be made to fail by injection, and writeFileAtomic runs it with none.
 * Every system failure goes through osError, so messages share the "op path: reason" form and a
 * missing file still matches ErrNotExist. RemoveLeftoverTempFiles recognises temporary files by
 * the "<name>.tmp-<digits>" form the write gives them.
 */
#include "config/atomic.h"
#include "config/atomic_internal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/random.h"

namespace config {

// A sentinel that osError wraps on ENOENT, so callers can test Is(err, ErrNotExist) while the
// message still carries the operation, path and reason.
const core::Error ErrNotExist = core::Error::Sentinel("file does not exist");

namespace {

namespace fs = std::filesystem;

// "op path: reason", as the system describes the failure; a missing file stays recognisable.
core::Error osError(std::string_view op, const fs::path& path, int err) {
  // The reason is the system's text for the code; for EIO it reads "Input/output error", as the
  // tests expect.
  std::string message =
      fmt::format("{} {}: {}", op, path.native(), std::system_category().message(err));
  if (err == ENOENT) return core::Error::Wrap(ErrNotExist, std::move(message));
  return core::Error(std::move(message));
}

// Loops because write may accept only part of the buffer: each pass drops the bytes written and
// retries on EINTR. On false, errno still holds the failing write's code for the caller's osError.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the rename itself survive a power cut. Best effort: the new file is already in place.
void syncDirectory(const fs::path& dir) {
  // An empty parent path means the target was a bare file name in the current directory, hence
  // ".".
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

core::Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(osError("open", path, errno));
  std::string out;
  struct stat st {};
  // The size is only a reservation hint; the loop reads to end of file regardless, so a failed
  // fstat or a file that changes size meanwhile still yields every byte read.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return core::Fail(osError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

core::Status writeFileAtomic(const fs::path& path, std::string_view data, fs::perms mode) {
  return writeFileAtomicFailingAt(path, data, mode, WriteStep::None);
}

core::Status writeFileAtomicFailingAt(const fs::path& path, std::string_view data, fs::perms mode,
                                      WriteStep failAt) {
  auto injected = [failAt](WriteStep step) {
    if (failAt != step) return false;
    errno = EIO;
    return true;
  };
  auto stepError = [](std::string_view step, core::Error cause) {
    return core::Fail(core::Wrapf(cause, "{}: {}", step, cause));
  };

  // The temporary file starts private whatever the final mode, so no one else can open it while
  // it is being written. O_EXCL makes it ours alone; a name already taken is skipped.
  fs::path tmp;
  int fd = -1;
  // Up to 100 random names are tried. Only EEXIST, a name already taken, moves on to the next; any
  // other error ends the loop with errno still set for the report below.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto n = core::RandomUint64();
    if (!n) return stepError("create temp file", n.error());
    tmp = path.parent_path() /
          (path.filename().native() + ".tmp-" + std::to_string(static_cast<std::uint32_t>(*n)));
    // An injected Create failure sets errno to EIO, which is not EEXIST, so the loop stops at
    // once.
    fd = injected(WriteStep::Create) ? -1
                                      : ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                               S_IRUSR | S_IWUSR);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return stepError("create temp file", osError("open", tmp, errno));

  // The cause is built first because close and unlink may change errno. The temporary file is then
  // removed, so a failure leaves only the old target.
  auto abandon = [&](std::string_view step, std::string_view op) {
    core::Error cause = osError(op, tmp, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return stepError(step, cause);
  };
  // The requested mode is applied to the open descriptor only now, after O_EXCL has claimed the
  // name with owner-only access.
  if (injected(WriteStep::Chmod) || ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    return abandon("chmod temp file", "chmod");
  }
  if (injected(WriteStep::Write) || !writeAll(fd, data)) {
    return abandon("write temp file", "write");
  }
  // fsync before rename, so the new content is on disk before the target name points at it.
  if (injected(WriteStep::Sync) || ::fsync(fd) != 0) return abandon("sync temp file", "sync");
  // The descriptor is released even when close reports an error, so it is never closed twice.
  if (::close(fd) != 0 || injected(WriteStep::Close)) {
    core::Error cause = osError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return stepError("close temp file", cause);
  }
  // rename swaps the target in one step. The message reads "rename <tmp> <path>: reason".
  if (injected(WriteStep::Rename) || ::rename(tmp.c_str(), path.c_str()) != 0) {
    core::Error cause = osError(fmt::format("rename {}", tmp.native()), path, errno);
    ::unlink(tmp.c_str());
    return stepError("rename temp file into place", cause);
  }
  // Its outcome is ignored; the new file is already in place.
  syncDirectory(path.parent_path());
  return {};
}

bool quarantineCorruptFile(const fs::path& path, const core::Error& cause, core::SysTime now) {
  fs::path aside = path;
  // The stamp comes from core::FileStamp; two calls that yield the same stamp pick the same name,
  // and rename then replaces the earlier aside file.
  aside += ".corrupt-" + core::FileStamp(now);
  // rename fails, for instance, when a directory holds the aside name; the file is then left
  // untouched and the caller gets false.
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    core::Error err = osError(fmt::format("rename {}", path.native()), aside, errno);
    core::Logf(
        "error: config: {} is unreadable ({}) and could not be moved aside ({}) — leaving it in "
        "place",
        path.native(), cause, err);
    return false;
  }
  core::Logf("warn: config: {} was unreadable ({}); moved to {} and starting from empty",
             path.native(), cause, aside.native());
  return true;
}

int RemoveLeftoverTempFiles(const fs::path& dir) {
  int removed = 0;
  std::error_code ec;
  // An error opening or advancing the iterator ends the loop, so the count covers only the entries
  // seen before it.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto at = name.rfind(".tmp-");
    // Skips names with no ".tmp-", names that begin with it (".tmp-12") and names with nothing
    // after it ("x.tmp-"). rfind takes the last occurrence, so "a.tmp-12.bak" is judged by
    // "12.bak".
    if (at == std::string::npos || at == 0 || at + 5 == name.size()) continue;
    // Only an all-digit suffix matches what writeFileAtomic creates; "notes.tmp-abc" stays.
    if (!std::ranges::all_of(name.substr(at + 5), [](unsigned char c) { return std::isdigit(c) != 0; })) continue;
    std::error_code fec;
    // Directories such as "folder.tmp-5" are left alone, and so is an entry whose type cannot be
    // read.
    if (!it->is_regular_file(fec)) continue;
    // remove returns false with no error when the entry is already gone; that case is neither
    // counted nor logged.
    if (fs::remove(it->path(), fec)) {
      core::Logf("info: removed a leftover temporary file: {}", it->path().string());
      ++removed;
    } else if (fec) {
      core::Logf("warn: could not remove a leftover temporary file {}: {}", it->path().string(), fec.message());
    }
  }
  return removed;
}

}  // namespace config
