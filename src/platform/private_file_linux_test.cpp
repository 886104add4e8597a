/*
 * Checks that PrivateFile::Create puts a fresh file of exactly the requested mode in place of a
 * symlink, an old file or nothing, even under a strict umask. It also checks that the link's
 * target is left untouched and that a missing directory is reported as a create error.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "config/test_support.h"
#include "platform/private_file.h"
#include "platform/upgrade_test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// What another account might have left at the path beforehand never receives the data.
TEST(PrivateFile, ReplacesWhateverStoodAtThePathWithAFileOfExactlyTheMode) {
  config::testing::TempDir dir;
  config::testing::WriteText(dir / "victim", "keep me");
  config::testing::WriteText(dir / "old", "old content");
  fs::create_symlink(dir / "victim", dir / "link");

  ::mode_t old_mask = ::umask(077);
  // A umask of 077 would strip group_read, so the expected mode shows that the mode was set again
  // after creation.
  for (const char* name : {"link", "old", "new"}) {
    auto f = PrivateFile::Create(dir / name, fs::perms::owner_all | fs::perms::group_read);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->Write("fresh"));
    ASSERT_TRUE(f->Close());
    EXPECT_FALSE(fs::is_symlink(dir / name)) << name;
    EXPECT_EQ(config::testing::ReadText(dir / name), "fresh") << name;
    EXPECT_EQ(fs::status(dir / name).permissions(), fs::perms::owner_all | fs::perms::group_read) << name;
  }
  ::umask(old_mask);
  // Writing through "link" would have changed this file.
  EXPECT_EQ(config::testing::ReadText(dir / "victim"), "keep me");

  auto missing = PrivateFile::Create(dir / "no-such-dir" / "f", fs::perms::owner_read);
  ASSERT_FALSE(missing);
  // The message is the create prefix, the path and the system's text for ENOENT.
  EXPECT_EQ(missing.error().message(), "create " + (dir / "no-such-dir" / "f").string() + ": No such file or directory");
}

}  // namespace
}  // namespace platform
