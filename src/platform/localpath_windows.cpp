/*
 * Windows path rules from core::paths. Both an empty path and "/" open the drive list, which
 * probes A: to Z:.
 */
#include "core/paths.h"
#include "platform/localpath.h"

namespace platform::localpath {

std::string Clean(std::string_view p) { return core::paths::CleanWindows(p); }
bool IsAbs(std::string_view p) { return core::paths::IsAbsWindows(p); }
std::string Base(std::string_view p) { return core::paths::BaseWindows(p); }
std::string Join(std::string_view dir, std::string_view name) { return core::paths::JoinWindows(dir, name); }

// Unlike the POSIX build, "/" here is not a folder but the list of drives.
bool ListsDrives(std::string_view path) { return path.empty() || path == "/"; }
std::vector<std::string> Drives(const std::function<bool(const std::string&)>& exists) { return windowsDrives(exists); }

}  // namespace platform::localpath
