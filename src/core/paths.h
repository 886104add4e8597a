// Lexical path rules: POSIX (this platform's local paths) and Windows (paths as Windows writes
// them, which the program handles on every platform: server-side names and Windows clients'
// folders). Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace core::paths {

// A C0 control character or DEL anywhere in the text (a NUL among them): such a path or name
// would be read differently by the file system or the peer it is sent to.
bool HasControlChar(std::string_view s);

// POSIX: "." and ".." resolved, repeated "/" collapsed, no trailing "/" (except "/"); "" → ".".
std::string CleanPosix(std::string_view p);
bool IsAbsPosix(std::string_view p);
// The last element; "/" for a path of only slashes, "." for "".
std::string BasePosix(std::string_view p);
std::string JoinPosix(std::string_view dir, std::string_view name);

// Windows: either separator accepted, "\" written; a volume (C: or \\host\share) is kept.
std::string CleanWindows(std::string_view p);
bool IsAbsWindows(std::string_view p);
// The last element without the volume; "\" for a drive root, "." for "".
std::string BaseWindows(std::string_view p);
std::string JoinWindows(std::string_view dir, std::string_view name);

}  // namespace core::paths
