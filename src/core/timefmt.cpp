/*
 * Formats system-clock times in UTC, floored to whole seconds so that a fraction never rounds a
 * stamp up to the next second.
 */
#include "core/timefmt.h"

#include <fmt/chrono.h>

namespace core {

std::string FormatRFC3339(SysTime t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

std::string NowRFC3339() { return FormatRFC3339(std::chrono::system_clock::now()); }

std::string FileStamp(SysTime t) {
  return fmt::format("{:%Y%m%d-%H%M%S}", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace core
