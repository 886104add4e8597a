// A file created afresh for this process alone. Whatever stood at the path is removed first, and
// creation fails when anything appears there in the meantime (no link is followed), so no other
// account can have planted the file, or a link in its place, beforehand: what matters in a shared
// temporary directory, where the program writes what it will later install or run. One object is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace platform {

class PrivateFile {
 public:
  // Errors read "remove <path>: <reason>" or "create <path>: <reason>".
  static core::Result<PrivateFile> Create(const std::filesystem::path& path, std::filesystem::perms mode);

  PrivateFile(PrivateFile&& o) noexcept : path_(std::move(o.path_)), handle_(o.handle_) { o.handle_ = kNone; }
  PrivateFile& operator=(PrivateFile&&) = delete;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  // Closes the file if Close was not called; an error on closing is then lost.
  ~PrivateFile();

  // Writes all of `data`: "write <path>: <reason>".
  core::Status Write(std::string_view data);
  // Flushes and closes: "close <path>: <reason>". Later calls do nothing.
  core::Status Close();

  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr std::intptr_t kNone = -1;
  PrivateFile(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}

  std::filesystem::path path_;
  std::intptr_t handle_;  // a descriptor or a HANDLE, by platform
};

}  // namespace platform
