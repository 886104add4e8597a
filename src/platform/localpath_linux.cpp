/*
 * POSIX path rules delegated to core::paths. The browser's top level is the single root "/", and
 * only an empty path asks for that list.
 */
#include "core/paths.h"
#include "platform/localpath.h"

namespace platform::localpath {

std::string Clean(std::string_view p) { return core::paths::CleanPosix(p); }
bool IsAbs(std::string_view p) { return core::paths::IsAbsPosix(p); }
std::string Base(std::string_view p) { return core::paths::BasePosix(p); }
std::string Join(std::string_view dir, std::string_view name) { return core::paths::JoinPosix(dir, name); }

// One root; "/" itself is a folder like any other.
bool ListsDrives(std::string_view path) { return path.empty(); }
// exists is never consulted, because "/" is always listed.
std::vector<std::string> Drives(const std::function<bool(const std::string&)>&) { return {"/"}; }

}  // namespace platform::localpath
