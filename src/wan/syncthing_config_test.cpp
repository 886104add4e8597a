// The API key file and the patching of the wrapper's XML file.
#include "wan/syncthing_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_support.h"
#include "core/log.h"

namespace wan {
namespace {

namespace fs = std::filesystem;
using config::testing::ReadText;
using config::testing::TempDir;
using config::testing::WriteText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// An inode and mtime pair that the tests compare to tell whether a file was written again.
struct FileID {
  ino_t inode;
  struct timespec mtime;
};
FileID fileID(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {st.st_ino, st.st_mtim};
}
bool sameFile(const FileID& a, const FileID& b) {
  return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

TEST(SyncthingKeyTest, MadeOnceAsSixtyFourHexDigitsAndKeptAfterwards) {
  TempDir app;
  const fs::path file = app / "syncthing-api.key";
  core::LogCapture log;
  auto key = EnsureSyncthingKey(app.str());
  ASSERT_TRUE(key) << key.error().message();
  // 32 random bytes encoded as exactly 64 lower-case hexadecimal digits.
  EXPECT_TRUE(std::regex_match(*key, std::regex("[0-9a-f]{64}"))) << *key;
  EXPECT_EQ(ReadText(file), *key + "\n");
  // Masking with perms::all keeps only the permission bits for the exact owner-only comparison.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(log.Lines(), ElementsAre("info: syncthing: generated new API key at " + file.string()));
  EXPECT_EQ(SyncthingAPIKey(app.str()), *key);

  const FileID before = fileID(file);
  auto again = EnsureSyncthingKey(app.str());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
  // The second call only read the key, so the file's inode and mtime stay as they were and no
  // second log line appears.
  EXPECT_TRUE(sameFile(before, fileID(file)));
  EXPECT_EQ(log.Lines().size(), 1u);

  TempDir other;
  auto different = EnsureSyncthingKey(other.str());
  ASSERT_TRUE(different);
  // Keys are random per directory, so a second install directory gets a different one.
  EXPECT_NE(*different, *key);
}

TEST(SyncthingKeyTest, WhatTheFileHolds) {
  struct Case {
    std::string content;
    std::string key;        // what SyncthingAPIKey and EnsureSyncthingKey give
    bool replaced;          // EnsureSyncthingKey writes a new key
    std::string error;      // EnsureSyncthingKey fails with this (the file stays)
  };
  // Blank files are replaced with a generated key. Any file holding a forbidden character is an
  // error and stays as it was: a quote and '<' that could leave the XML attribute, a space,
  // markup. 2000 characters exceed the 1024 limit.
  const std::vector<Case> cases = {
      {"  abc123 \n", "abc123", false, ""},
      {"Zm9vYmFy+/=-._~\r\n", "Zm9vYmFy+/=-._~", false, ""},
      {"", "", true, ""},
      {" \n\t \n", "", true, ""},
      {"<html>not a key</html>\n", "", false, "does not hold an API key: only letters, digits"},
      {"two words\n", "", false, "does not hold an API key"},
      {"ab\"/><env name=\"LD_PRELOAD\" value=\"x\n", "", false, "does not hold an API key"},
      {std::string(2000, 'a'), "", false, "does not hold an API key: it is longer than 1024 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    TempDir app;
    const fs::path file = app / "syncthing-api.key";
    WriteText(file, c.content);
    // SyncthingAPIKey is checked before EnsureSyncthingKey can replace the file.
    EXPECT_EQ(SyncthingAPIKey(app.str()), c.key);
    auto key = EnsureSyncthingKey(app.str());
    if (!c.error.empty()) {
      ASSERT_FALSE(key);
      // The path and then a space lead the message.
      EXPECT_THAT(key.error().message(), HasSubstr(file.string() + " " + c.error));
      EXPECT_EQ(ReadText(file), c.content);
      continue;
    }
    ASSERT_TRUE(key) << key.error().message();
    if (c.replaced) {
      EXPECT_EQ(key->size(), 64u);
      EXPECT_EQ(ReadText(file), *key + "\n");
    } else {
      EXPECT_EQ(*key, c.key);
      EXPECT_EQ(ReadText(file), c.content);
    }
  }
}

TEST(SyncthingKeyTest, AFailedWriteIsReported) {
  TempDir app;
  // A regular file stands where the directory should be. Reading the key under it fails, which
  // counts as "no key", so EnsureSyncthingKey goes on to the write, and that fails.
  const fs::path notADir = app / "file";
  WriteText(notADir, "");
  auto key = EnsureSyncthingKey(notADir.string());
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().message(), ::testing::StartsWith("write " + (notADir / "syncthing-api.key").string() + ": "));
}

TEST(PatchServiceXMLTest, ReplacesOnlyTheValuesOfMatchingEntries) {
  const std::string key = "k3y";
  struct Case {
    std::string Name;
    std::string xml;
    std::string want;  // "" when the file has no placeholder
  };
  // The accepted cases keep all surrounding spacing and replace values that are empty or span
  // lines and markup. In "a near miss" the first entry ends in ">" instead of "/>", so only the
  // second is patched. Every other case breaks one rule of EnvEntryPattern: order, quoting,
  // spacing, case, name or self-closing.
  const std::vector<Case> cases = {
      {"one entry", R"(<service><env name="STGUIAPIKEY" value="old"/></service>)",
       R"(<service><env name="STGUIAPIKEY" value="k3y"/></service>)"},
      {"empty value", R"(<env name="STGUIAPIKEY" value=""/>)", R"(<env name="STGUIAPIKEY" value="k3y"/>)"},
      {"spacing kept", "<env\t\r\n name=\"STGUIAPIKEY\"\f\n  value=\"a b\" \n/>", "<env\t\r\n name=\"STGUIAPIKEY\"\f\n  value=\"k3y\" \n/>"},
      {"two entries",
       R"(<env name="STGUIAPIKEY" value="1"/><env name="OTHER" value="2"/><env name="STGUIAPIKEY" value="3"  />)",
       R"(<env name="STGUIAPIKEY" value="k3y"/><env name="OTHER" value="2"/><env name="STGUIAPIKEY" value="k3y"  />)"},
      {"a near miss before a match",
       R"(<env name="STGUIAPIKEY" value="x"> <env name="STGUIAPIKEY" value="y"/>)",
       R"(<env name="STGUIAPIKEY" value="x"> <env name="STGUIAPIKEY" value="k3y"/>)"},
      {"value across lines and markup", "<env name=\"STGUIAPIKEY\" value=\"<a>\n&amp;\"/>", R"(<env name="STGUIAPIKEY" value="k3y"/>)"},
      {"value before name", R"(<env value="old" name="STGUIAPIKEY"/>)", ""},
      {"single quotes", R"(<env name='STGUIAPIKEY' value='old'/>)", ""},
      {"value in single quotes", R"(<env name="STGUIAPIKEY" value='old'/>)", ""},
      {"no space after <env", R"(<envname="STGUIAPIKEY" value="old"/>)", ""},
      {"no space before value", R"(<env name="STGUIAPIKEY"value="old"/>)", ""},
      {"another letter case", R"(<ENV name="STGUIAPIKEY" value="old"/>)", ""},
      {"another name", R"(<env name="STGUIAPIKEYS" value="old"/>)", ""},
      {"not self-closing", R"(<env name="STGUIAPIKEY" value="old"></env>)", ""},
      {"value never closed", R"(<env name="STGUIAPIKEY" value="old/>)", ""},
      {"vertical tab is not white space", "<env\vname=\"STGUIAPIKEY\" value=\"old\"/>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir app;
    const std::string path = (app / "service.xml").string();
    WriteText(path, c.xml);
    auto changed = patchServiceXMLEnv(path, kAPIKeyEnvPattern, key);
    if (c.want.empty()) {
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().message(), path + ": no matching <env> placeholder to patch");
      // A file without a placeholder is left byte for byte.
      EXPECT_EQ(ReadText(path), c.xml);
      continue;
    }
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_TRUE(*changed);
    EXPECT_EQ(ReadText(path), c.want);
    // WriteText used the default permissions, so owner-only here comes from the patch's own write.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(PatchServiceXMLTest, WritesOnlyWhenSomethingChanges) {
  TempDir app;
  const std::string path = (app / "service.xml").string();
  WriteText(path, R"(<env name="STGUIAPIKEY" value="k3y"/>)");
  const FileID before = fileID(path);
  // Every value already equals the key, so the result is false and the file is not rewritten.
  auto changed = patchServiceXMLEnv(path, kAPIKeyEnvPattern, "k3y");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_TRUE(sameFile(before, fileID(path)));

  // A missing file is no error, and is not created.
  changed = patchServiceXMLEnv((app / "none.xml").string(), kAPIKeyEnvPattern, "k3y");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  // Only service.xml is present, so the missing file was not created.
  EXPECT_THAT(app.Entries(), ElementsAre("service.xml"));

  // A path that cannot be read as a file.
  changed = patchServiceXMLEnv(app.str(), kAPIKeyEnvPattern, "k3y");
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().message(), ::testing::StartsWith("read " + app.str() + ": "));
}

TEST(PatchServiceXMLTest, AHugeValueIsPatchedWithoutTrouble) {
  TempDir app;
  const std::string path = (app / "service.xml").string();
  // 4 << 20 is a 4 MiB value, still found with one scan for the closing quote.
  WriteText(path, "<env name=\"STGUIAPIKEY\" value=\"" + std::string(4 << 20, 'v') + "\"/>");
  auto changed = patchServiceXMLEnv(path, kAPIKeyEnvPattern, "k3y");
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(ReadText(path), R"(<env name="STGUIAPIKEY" value="k3y"/>)");
}

}  // namespace
}  // namespace wan
