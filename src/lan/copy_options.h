// What the user may set about LAN copies beyond their destination: a bandwidth limit for every
// copy and a list of exclusions per folder, both handed to the copy tool as they are. They are
// checked here, before they are stored, against the copy tool's documented syntax, so that a
// stored value can never make every later copy fail. Stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lan {

inline constexpr std::size_t kMaxExcludes = 100;
inline constexpr std::size_t kMaxExcludeBytes = 1024;
inline constexpr std::size_t kMaxBandwidthLimitBytes = 1024;

// A bandwidth limit in the copy tool's --bwlimit syntax, or "" for none:
//   a size ("10M", "512k", "1.5", "2MiB"; no suffix means KiB; B K M G T P, either case) or "off";
//   an upload:download pair of those ("1M:512k", "off:10M");
//   a timetable of "HH:MM,<limit>" or "Day-HH:MM,<limit>" entries separated by spaces, the day
//   as "Mon" or "Monday" (either case), HH:MM from 00:00 to 23:59, <limit> a size, "off" or pair.
// The error says what is wrong, e.g. "bad size \"10X\"".
core::Status ValidateBandwidthLimit(std::string_view limit);

// Exclusion patterns in the copy tool's filter glob syntax: at most kMaxExcludes, each non-empty,
// at most kMaxExcludeBytes, without control characters, and a glob the tool accepts (brackets and
// braces balanced, braces not nested, no more than two stars in a row). The error names the
// pattern, e.g. "pattern 2 is empty".
core::Status ValidateExcludes(const std::vector<std::string>& patterns);

// The copy tool's arguments for them: "--bwlimit" and the limit unless it is empty, then
// "--exclude" and the pattern for each pattern, every value an argument of its own.
std::vector<std::string> CopyOptionArgs(std::string_view bandwidthLimit, const std::vector<std::string>& excludes);

}  // namespace lan
