// The fault seam of writeFileAtomic, for this module's tests: each step of the write can be made
// to fail as an I/O error would, to show that no failure leaves a mix or a temporary file.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace config {

// The steps of writeFileAtomic, so that tests can make any single one of them fail.
enum class WriteStep { None, Create, Chmod, Write, Sync, Close, Rename };

// writeFileAtomic, with step `failAt` failing as an I/O error would.
core::Status writeFileAtomicFailingAt(const std::filesystem::path& path, std::string_view data,
                                      std::filesystem::perms mode, WriteStep failAt);

}  // namespace config
