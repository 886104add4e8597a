/*
 * Table tests for the POSIX and Windows path rules: each input is checked for its cleaned form,
 * whether it is absolute, and the base name of its cleaned form, followed by a few joins.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

namespace core::paths {
namespace {

TEST(Paths, Posix) {
  const std::tuple<const char*, const char*, bool, const char*> cases[] = {
      // input, clean, absolute, base
      {"/data/", "/data", true, "data"},
      {"/data/./x/..", "/data", true, "data"},
      {"//a//b/", "/a/b", true, "b"},
      {"/../..", "/", true, "/"},
      {"a/../../b", "../b", false, "b"},
      {"", ".", false, "."},
      {"/", "/", true, "/"},
  };
  for (auto [in, clean, abs, base] : cases) {
    EXPECT_EQ(CleanPosix(in), clean) << in;
    EXPECT_EQ(IsAbsPosix(in), abs) << in;
    // The base is taken after cleaning, so "/data/./x/.." yields "data" and "/../.." yields "/".
    EXPECT_EQ(BasePosix(CleanPosix(in)), base) << in;
  }
  EXPECT_EQ(JoinPosix("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPosix("/", "b"), "/b");
}

TEST(Paths, Windows) {
  const std::tuple<const char*, const char*, bool, const char*> cases[] = {
      {"C:\\Data\\", "C:\\Data", true, "Data"},
      {"C:/Data/./x/..", "C:\\Data", true, "Data"},
      {"c:\\data", "c:\\data", true, "data"},
      {"C:\\", "C:\\", true, "\\"},
      {"C:", "C:.", false, "."},
      {"\\Data", "\\Data", false, "Data"},
      {"\\\\nas\\share\\dir\\..\\x", "\\\\nas\\share\\x", true, "x"},
      {"\\\\nas\\share", "\\\\nas\\share", true, "\\"},
      {"Docs\\..\\..\\x", "..\\x", false, "x"},
      {"C:\\Users\\Ann\\Documents", "C:\\Users\\Ann\\Documents", true, "Documents"},
  };
  for (auto [in, clean, abs, base] : cases) {
    EXPECT_EQ(CleanWindows(in), clean) << in;
    EXPECT_EQ(IsAbsWindows(in), abs) << in;
    // For \\nas\share the share alone is the volume, so its base is a single backslash, just as
    // for a drive root.
    EXPECT_EQ(BaseWindows(CleanWindows(in)), base) << in;
  }
  // "C:\" already ends in a separator, so JoinWindows adds no second one and the result is
  // C:\Users.
  EXPECT_EQ(JoinWindows("C:\\", "Users"), "C:\\Users");
  EXPECT_EQ(JoinWindows("C:\\Users", "Ann"), "C:\\Users\\Ann");
}

}  // namespace
}  // namespace core::paths
