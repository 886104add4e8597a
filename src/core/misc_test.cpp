/*
 * Unit tests for three small core helpers: random UUIDs and hex text, UTC time stamps that drop
 * fractions of a second, and a log capture that records messages verbatim.
 */
#include <chrono>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/random.h"
#include "core/timefmt.h"

namespace core {
namespace {

TEST(Random, UUIDv4HasVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto u = NewUUIDv4();
    ASSERT_TRUE(u);
    ASSERT_TRUE(std::regex_match(*u, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *u;
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(Hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Time, StampsAreUTCWithWholeSeconds) {
  using namespace std::chrono;
  // The 999 ms are floored away by the formatters, so both stamps end at 09 seconds rather than
  // rounding up to 10.
  SysTime t = sys_days{2026y / December / 6} + 7h + 8min + 9s + 999ms;
  EXPECT_EQ(FormatRFC3339(t), "2026-12-06T07:08:09Z");
  EXPECT_EQ(FileStamp(t), "20261206-070809");
}

TEST(Log, CaptureSeesMessagesAsGiven) {
  LogCapture cap;
  Logf("warn: config: {} — {}", "x", 3);
  EXPECT_TRUE(cap.Contains("warn: config: x — 3"));
}

}  // namespace
}  // namespace core
