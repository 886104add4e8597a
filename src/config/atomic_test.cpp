/*
 * Tests the atomic-file helpers, each case in a fresh temporary directory. It checks which names
 * the leftover sweep removes, and that a successful write leaves only the new bytes with the
 * requested mode. A failure injected at any single step must leave the old file intact with a
 * message naming the step and the temporary path. Quarantining renames under a second-resolution
 * stamp, or leaves the file and logs why when blocked. TempDir::Entries listings show that no
 * temporary file survives.
 */
#include "config/atomic.h"
#include "config/atomic_internal.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/test_support.h"
#include "core/log.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Keeps only the permission bits, so file-type bits do not disturb comparisons with fs::perms
// values.
fs::perms modeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

TEST(WriteFileAtomic, LeftoverTempFilesAreRemovedAndNothingElse) {
  TempDir dir;
  // Both match "<name>.tmp-<digits>"; the second uses the largest 32-bit value, the longest suffix
  // the write can produce.
  const char* leftovers[] = {".client.yaml.tmp-123", "synced-folders.json.tmp-4294967295"};
  // Each is kept for its own reason: no temporary suffix, letters after it, nothing after it,
  // nothing before it, and a suffix that runs past the digits.
  const char* kept[] = {".client.yaml", "notes.tmp-abc", "x.tmp-", ".tmp-12", "a.tmp-12.bak"};
  for (const char* n : leftovers) WriteText(dir / n, "secret");
  for (const char* n : kept) WriteText(dir / n, "keep");
  // A directory with a matching name must survive, since only regular files are removed.
  fs::create_directory(dir / "folder.tmp-5");
  EXPECT_EQ(RemoveLeftoverTempFiles(dir.path()), 2);
  for (const char* n : leftovers) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const char* n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
  EXPECT_TRUE(fs::is_directory(dir / "folder.tmp-5"));
}

TEST(WriteFileAtomic, ReplacesWholeFileWithTheGivenModeAndNoTempFileLeft) {
  struct Case {
    const char* Name;
    bool existing;
    fs::perms mode;
  };
  // The replaced file starts longer and readable by others. That shows no old bytes trail the new
  // ones and that the mode comes from the argument, not from the old file.
  const Case cases[] = {
      {"new file", false, kPrivateFileMode},
      {"replaces a world-readable file", true, kPrivateFileMode},
      {"mode other than private", true, fs::perms::owner_read | fs::perms::group_read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    if (c.existing) {
      WriteText(dir / "f", "old content that is longer than the new");
      fs::permissions(dir / "f", fs::perms::owner_all | fs::perms::others_read);
    }
    ASSERT_TRUE(writeFileAtomic(dir / "f", "new", c.mode));
    EXPECT_EQ(ReadText(dir / "f"), "new");
    EXPECT_EQ(modeOf(dir / "f"), c.mode);
    // Only the target remains: the temporary file was renamed into place, not copied.
    EXPECT_EQ(dir.Entries(), std::set<std::string>{"f"});
  }
}

// Whatever step fails, the old file keeps its bytes and mode and the temporary file is gone.
TEST(WriteFileAtomic, AnyFailingStepLeavesTheOldFileAndNoTempFile) {
  struct Case {
    WriteStep step;
    const char* prefix;
  };
  // Each prefix is the step name followed by the operation on the temporary path. For Rename the
  // operation text names the temporary file before the target.
  const Case cases[] = {
      {WriteStep::Create, "create temp file: open "},
      {WriteStep::Chmod, "chmod temp file: chmod "},
      {WriteStep::Write, "write temp file: write "},
      {WriteStep::Sync, "sync temp file: sync "},
      {WriteStep::Close, "close temp file: close "},
      {WriteStep::Rename, "rename temp file into place: rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    TempDir dir;
    WriteText(dir / "f", "old");
    fs::permissions(dir / "f",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Injection sets errno to EIO, so every message ends with that code's system text.
    auto s = writeFileAtomicFailingAt(dir / "f", "new", kPrivateFileMode, c.step);
    ASSERT_FALSE(s);
    std::string want_start = c.prefix + (dir / "f.tmp-").string();
    EXPECT_TRUE(s.error().message().starts_with(want_start)) << s.error().message();
    EXPECT_TRUE(s.error().message().ends_with(": Input/output error")) << s.error().message();
    // The step error wraps the underlying system error rather than replacing it.
    ASSERT_NE(s.error().cause(), nullptr);
    EXPECT_EQ(ReadText(dir / "f"), "old");
    // The group-read bit survives, showing the old file itself was never touched.
    EXPECT_EQ(modeOf(dir / "f"),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(dir.Entries(), std::set<std::string>{"f"});
  }
}

TEST(WriteFileAtomic, RealFailuresCarryTheSystemsReason) {
  TempDir dir;
  // No directory to put the temporary file in.
  auto s = writeFileAtomic(dir / "missing" / "f", "new", kPrivateFileMode);
  ASSERT_FALSE(s);
  // A missing directory makes open fail with ENOENT, which ends the name loop at the first try.
  EXPECT_TRUE(s.error().message().starts_with("create temp file: open " +
                                              (dir / "missing" / "f.tmp-").string()))
      << s.error().message();
  EXPECT_TRUE(s.error().message().ends_with(": No such file or directory")) << s.error().message();

  // The target is a directory with content, which no rename may replace.
  fs::create_directory(dir / "d");
  WriteText(dir / "d" / "keep", "x");
  // Creating, writing and closing the temporary file succeed; only the rename onto a non-empty
  // directory fails.
  s = writeFileAtomic(dir / "d", "new", kPrivateFileMode);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("rename temp file into place: rename " +
                                              (dir / "d.tmp-").string()))
      << s.error().message();
  // The failed rename's temporary file was unlinked, so only the directory remains.
  EXPECT_EQ(dir.Entries(), (std::set<std::string>{"d"}));
  EXPECT_EQ(ReadText(dir / "d" / "keep"), "x");
}

// Fixed instants that differ only in hours, minutes, seconds and milliseconds, so the stamps are
// predictable.
core::SysTime at(int hour, int minute, int second, int millis) {
  using namespace std::chrono;
  return sys_days{2026y / January / 2} + hours(hour) + minutes(minute) + seconds(second) +
         milliseconds(millis);
}

TEST(QuarantineCorruptFile, MovesTheFileAsideUnderAUTCStampAndSaysSo) {
  TempDir dir;
  core::LogCapture log;
  WriteText(dir / "f.json", "{broken");
  // The stamp is built from the given time, not the clock, so the expected name below is known in
  // advance.
  EXPECT_TRUE(quarantineCorruptFile(dir / "f.json", core::Error("bad json"), at(3, 4, 5, 0)));
  EXPECT_EQ(dir.Entries(), std::set<std::string>{"f.json.corrupt-20260102-030405"});
  EXPECT_TRUE(log.Contains(fmt::format(
      "warn: config: {0} was unreadable (bad json); moved to {0}.corrupt-20260102-030405 and "
      "starting from empty",
      (dir / "f.json").string())));

  // A second file set aside within the same second replaces the first.
  WriteText(dir / "f.json", "second");
  // 900 ms later falls in the same second, so the name repeats and rename replaces the first aside
  // file.
  EXPECT_TRUE(quarantineCorruptFile(dir / "f.json", core::Error("bad json"), at(3, 4, 5, 900)));
  EXPECT_EQ(dir.Entries(), std::set<std::string>{"f.json.corrupt-20260102-030405"});
  // The aside file now holds the second file's content.
  EXPECT_EQ(ReadText(dir / "f.json.corrupt-20260102-030405"), "second");
}

TEST(QuarantineCorruptFile, LeavesTheFileInPlaceWhenItCannotBeMoved) {
  TempDir dir;
  core::LogCapture log;
  WriteText(dir / "f.json", "{broken");
  // A directory with content already holds the new name, so the rename must fail.
  fs::create_directory(dir / "f.json.corrupt-20260102-030405");
  WriteText(dir / "f.json.corrupt-20260102-030405" / "x", "x");
  // Renaming a file onto a directory fails with EISDIR, whose text "Is a directory" appears in the
  // logged error.
  EXPECT_FALSE(quarantineCorruptFile(dir / "f.json", core::Error("bad json"), at(3, 4, 5, 0)));
  // The corrupt file keeps its bytes and its name.
  EXPECT_EQ(ReadText(dir / "f.json"), "{broken");
  EXPECT_TRUE(log.Contains(fmt::format(
      "error: config: {0} is unreadable (bad json) and could not be moved aside (rename {0} "
      "{0}.corrupt-20260102-030405: Is a directory) — leaving it in place",
      (dir / "f.json").string())));
}

}  // namespace
}  // namespace config
