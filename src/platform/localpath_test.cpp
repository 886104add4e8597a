/*
 * Tests the Windows drive list with made-up existence checks, and the root browsing and lexical
 * rules of the POSIX build.
 */
#include "platform/localpath.h"

#include <set>

#include <gtest/gtest.h>

namespace platform::localpath {
namespace {

TEST(LocalPath, WindowsDrivesAreListedInLetterOrderWhenTheyExist) {
  const std::set<std::string> present = {"Z:\\", "C:\\", "D:\\"};
  auto exists = [&](const std::string& root) { return present.contains(root); };
  // The order of the set does not matter: the output follows letter order, so Z comes last.
  EXPECT_EQ(windowsDrives(exists), (std::vector<std::string>{"C:\\", "D:\\", "Z:\\"}));
  EXPECT_TRUE(windowsDrives([](const std::string&) { return false; }).empty());
}

TEST(LocalPath, ThisPlatformBrowsesFromOneRoot) {
  EXPECT_TRUE(ListsDrives(""));
  EXPECT_FALSE(ListsDrives("/"));
  // Even an exists that accepts every root yields only "/".
  EXPECT_EQ(Drives([](const std::string&) { return true; }), std::vector<std::string>{"/"});
  EXPECT_EQ(Clean("/data/./x/../"), "/data");
  EXPECT_FALSE(IsAbs("data"));
  EXPECT_EQ(Base("/"), "/");
}

}  // namespace
}  // namespace platform::localpath
