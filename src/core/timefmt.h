// Time stamps as the program writes them.
#pragma once

#include <chrono>
#include <string>

namespace core {

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with whole seconds and the suffix Z: 2026-12-16T06:43:50Z.
std::string FormatRFC3339(SysTime t);
std::string NowRFC3339();

// YYYYMMDD-hhmmss in UTC, the stamp of files set aside.
std::string FileStamp(SysTime t);

}  // namespace core
