#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/private_file.h"

namespace platform {
namespace {

core::Error osError(std::string_view op, const std::filesystem::path& path, int err) {
  return core::Errorf("{} {}: {}", op, path.native(), std::system_category().message(err));
}

}  // namespace

core::Result<PrivateFile> PrivateFile::Create(const std::filesystem::path& path, std::filesystem::perms mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::Fail(osError("remove", path, errno));
  auto bits = static_cast<mode_t>(mode);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
  if (fd < 0) return core::Fail(osError("create", path, errno));
  // The umask may have taken bits away; the caller asked for exactly these.
  if (::fchmod(fd, bits) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return core::Fail(osError("create", path, err));
  }
  return PrivateFile(path, fd);
}

PrivateFile::~PrivateFile() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

core::Status PrivateFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(osError("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Status PrivateFile::Close() {
  if (handle_ == kNone) return {};
  int fd = static_cast<int>(handle_);
  handle_ = kNone;
  // Flushed to disk: a build or script cut short by a power loss must not be mistaken for whole.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return core::Fail(osError("close", path_, err));
  return {};
}

}  // namespace platform
