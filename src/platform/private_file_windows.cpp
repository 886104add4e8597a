#include <windows.h>

#include <algorithm>

#include "platform/private_file.h"
#include "platform/utf16_windows.h"

namespace platform {
namespace {

// The code is read before anything else can replace it; the path is UTF-8 like every path the
// program shows.
core::Error osError(std::string_view op, const std::filesystem::path& path) {
  const DWORD code = ::GetLastError();
  return core::Errorf("{} {}: {}", op, Narrow(path.native()), SystemErrorText(code));
}

HANDLE toHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// The temporary directory of a service account is its own; CREATE_NEW still refuses anything
// that appears at the path between the delete and the creation. The mode has no Windows meaning.
core::Result<PrivateFile> PrivateFile::Create(const std::filesystem::path& path, std::filesystem::perms) {
  if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) return core::Fail(osError("remove", path));
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(osError("create", path));
  return PrivateFile(path, reinterpret_cast<std::intptr_t>(h));
}

PrivateFile::~PrivateFile() {
  if (handle_ != kNone) ::CloseHandle(toHandle(handle_));
}

core::Status PrivateFile::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(toHandle(handle_), data.data(), chunk, &written, nullptr)) return core::Fail(osError("write", path_));
    data.remove_prefix(written);
  }
  return {};
}

core::Status PrivateFile::Close() {
  if (handle_ == kNone) return {};
  HANDLE h = toHandle(handle_);
  handle_ = kNone;
  // Flushed to disk: a build or script cut short by a power loss must not be mistaken for whole.
  if (!::FlushFileBuffers(h)) {
    core::Error err = osError("close", path_);
    ::CloseHandle(h);
    return core::Fail(err);
  }
  if (!::CloseHandle(h)) return core::Fail(osError("close", path_));
  return {};
}

}  // namespace platform
