// Finding a program named without a directory the way Windows does: SearchPathW's order (the
// program's own directory, the system directories, then PATH). The process runner never searches,
// so callers that run a system tool such as netsh or sc find it here first. Windows only; any
// thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The full path of `name` (".exe" added when it has no extension), or nullopt when none is found.
std::optional<std::string> SearchProgram(std::string_view name);

}  // namespace platform
