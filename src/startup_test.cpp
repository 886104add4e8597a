/*
 * Checks RecordInstallerVersion against a real config file: "dev" leaves the file and the value
 * untouched, a new version is saved and reloads, and a repeated call writes nothing.
 */
#include "startup.h"

#include <gtest/gtest.h>

#include "config/test_support.h"

namespace startup {
namespace {

using config::testing::ReadText;
using config::testing::TempDir;
using config::testing::WriteText;

TEST(InstallerVersion, DevBuildsNeverRecordAndOthersRecordOnce) {
  TempDir dir;
  const std::string original = "jwt_secret: s\ninstaller_version: 1.0.1\n";
  WriteText(dir / ".client.yaml", original);
  auto cfg = *config::Load(dir.str());

  ASSERT_TRUE(RecordInstallerVersion(*cfg, "dev"));
  EXPECT_EQ(ReadText(dir / ".client.yaml"), original);
  EXPECT_EQ(cfg->InstallerVersion, "1.0.1");

  ASSERT_TRUE(RecordInstallerVersion(*cfg, "1.0.2"));
  EXPECT_EQ((*config::Load(dir.str()))->InstallerVersion, "1.0.2");

  // Already recorded: the file is not written again.
  std::filesystem::remove(dir / ".client.yaml");
  // The file was deleted first, so any save would make it reappear.
  ASSERT_TRUE(RecordInstallerVersion(*cfg, "1.0.2"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".client.yaml"));
}

}  // namespace
}  // namespace startup
