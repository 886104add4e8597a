// This computer's folder paths as the user picks them: lexical rules and the top-level list the
// folder browser starts from. POSIX rules on Linux; the Windows rules live beside them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::localpath {

std::string Clean(std::string_view p);
bool IsAbs(std::string_view p);
std::string Base(std::string_view p);
std::string Join(std::string_view dir, std::string_view name);

// Whether a browse of `path` answers with the list of top-level roots instead of a folder.
bool ListsDrives(std::string_view path);
// The top-level roots that exist, as the browser lists them.
std::vector<std::string> Drives(const std::function<bool(const std::string&)>& exists);

// The Windows list: "A:\" to "Z:\" in letter order, those that exist. Portable for tests.
std::vector<std::string> windowsDrives(const std::function<bool(const std::string&)>& exists);

}  // namespace platform::localpath
