/*
 * Tests the upgrade swap texts and their launch: the Windows batch and its WMI launch arguments
 * are compared as exact strings, and ShellQuote is checked by having /bin/sh print each quoted
 * value back. The POSIX swap script is run end to end in a temporary directory, with PATH pointing
 * first at small recording scripts. LaunchSwap is tried only where the script cannot be written,
 * so nothing is ever launched.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_support.h"
#include "platform/process.h"
#include "platform/upgrade_swap.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using config::testing::ReadText;
using config::testing::WriteText;

// Names that break naive quoting, as a user's install path might.
const std::string kAwkward = "it's a $(touch pwned) `touch pwned` \"dir\" ; & |";

// The batch is compared whole, CRLF line ends included; in the C++ literal each backslash is
// doubled. Any change to the wording or order of the seven lines fails here.
TEST(SwapTexts, TheWindowsBatchHasSevenCrLfLinesAndCopiesTheDownloadOntoTheTarget) {
  std::string bat = SwapBat(R"(C:\Windows\Temp\corvane-auto-backup-upgrade-corvane-auto-backup.exe)",
                            R"(C:\Program Files\CorvaneAutoBackup\corvane-auto-backup.exe)");
  EXPECT_EQ(bat,
            "@echo off\r\n"
            "ping 127.0.0.1 -n 4 >nul\r\n"
            "sc stop CorvaneAutoBackup >nul 2>&1\r\n"
            "ping 127.0.0.1 -n 5 >nul\r\n"
            "copy /Y \"C:\\Windows\\Temp\\corvane-auto-backup-upgrade-corvane-auto-backup.exe\" "
            "\"C:\\Program Files\\CorvaneAutoBackup\\corvane-auto-backup.exe\" >nul\r\n"
            "sc start CorvaneAutoBackup >nul 2>&1\r\n"
            "del \"%~f0\"\r\n");
  // A percent sign in a path is a literal there, not the start of a variable.
  EXPECT_THAT(SwapBat(R"(C:\100%\a.exe)", R"(C:\b.exe)"), ::testing::HasSubstr(R"(copy /Y "C:\100%%\a.exe" "C:\b.exe" >nul)"));
}

TEST(SwapTexts, TheWindowsLaunchHasWmiCreateCmdWithTheQuotedBatch) {
  EXPECT_EQ(SwapBatLaunchArgs(R"(C:\Windows\Temp\corvane-auto-backup-swap.bat)"),
            (std::vector<std::string>{"-WindowStyle", "Hidden", "-NonInteractive", "-Command",
                                      "Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments "
                                      "@{CommandLine='cmd.exe /c \"C:\\Windows\\Temp\\corvane-auto-backup-swap.bat\"'}"}));
  // A single quote inside the PowerShell single-quoted CommandLine is doubled, so O'Brien becomes
  // O''Brien; index 4 is the text after -Command.
  EXPECT_THAT(SwapBatLaunchArgs(R"(C:\Users\O'Brien\Temp\s.bat)")[4],
              ::testing::HasSubstr(R"('cmd.exe /c "C:\Users\O''Brien\Temp\s.bat"')"));
}

TEST(SwapTexts, ShellQuotingKeepsEveryCharacterLiteral) {
  // The empty string, a newline and a pair of quotes are edge cases next to kAwkward. printf %s
  // writes its argument unchanged, so the captured stderr must equal the original text byte for
  // byte.
  for (std::string s : {std::string(), kAwkward, std::string("line\nbreak"), std::string("''")}) {
    auto r = RunProcess(core::Context::Background(), {"/bin/sh", {"-c", "printf %s " + ShellQuote(s) + " >&2"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->StderrText, s);
  }
}

// The script run for real, with the waits and the service tool replaced by stand-ins that record
// what they were asked: the same steps as after an upgrade, without seven seconds of waiting.
TEST(SwapScript, StopsCopiesIntoPlaceStartsAndDeletesItself) {
  config::testing::TempDir dir;
  // The install directory's name carries kAwkward, so every use of the target path in the script
  // is quoting-tested. A missed quote would break the copy or create a file named pwned, which is
  // checked at the end.
  fs::path bin = dir / "bin", install = dir / ("install " + kAwkward), tmp = dir / "tmp";
  for (const auto& d : {bin, install, tmp}) fs::create_directories(d);
  // Both recorders append their name and arguments to the file named by $CALLS, which gives the
  // order of the calls. The service tool's name holds a space so that its path must be quoted too.
  WriteText(bin / "sleep", "#!/bin/sh\necho \"sleep $*\" >> \"$CALLS\"\n");
  WriteText(bin / "service tool", "#!/bin/sh\necho \"tool $*\" >> \"$CALLS\"\n");
  // owner_all makes the recorders executable; without it the script could not run them.
  for (const char* tool : {"sleep", "service tool"}) fs::permissions(bin / tool, fs::perms::owner_all);
  WriteText(install / "corvane-auto-backup", "old build");
  // The old binary is left at mode 0600, so the 0755 check below shows that the mode comes from
  // the script and not from the file it replaces.
  fs::permissions(install / "corvane-auto-backup", fs::perms::owner_read | fs::perms::owner_write);
  WriteText(tmp / kAwkward, "new build");

  // Fields in order: the downloaded build, the target, the directory holding the script, and the
  // service tool to call.
  SwapPlan plan{(tmp / kAwkward).string(), (install / "corvane-auto-backup").string(), tmp.string(),
                (bin / "service tool").string()};
  fs::path script = tmp / kSwapScriptName;
  WriteText(script, SwapScript(plan));
  fs::path calls = dir / "calls";
  // The recorder directory comes first in PATH, so the script's sleep resolves to the recorder
  // while the usual system tools stay reachable.
  auto r = RunProcess(core::Context::Background(),
                      {"/bin/sh", {script.string()}, {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"CALLS", calls.string()}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ExitCode, 0) << r->StderrText;

  // Expected order: wait 3, stop, wait 4, start. These match the Windows batch's ping counts of 4
  // and 5, since ping -n N waits about N-1 seconds.
  EXPECT_EQ(ReadText(calls), "sleep 3\ntool stop CorvaneAutoBackup\nsleep 4\ntool start CorvaneAutoBackup\n");
  EXPECT_EQ(ReadText(install / "corvane-auto-backup"), "new build");
  EXPECT_EQ(fs::status(install / "corvane-auto-backup").permissions(), static_cast<fs::perms>(0755));
  // No .new staging file is left beside the target, the script removes itself, and the download
  // stays where it was.
  EXPECT_FALSE(fs::exists(install / "corvane-auto-backup.new"));
  EXPECT_FALSE(fs::exists(script));
  EXPECT_TRUE(fs::exists(tmp / kAwkward));
  // pwned is looked for both in the working directory and in the temporary directory, since a
  // command substitution could run in either.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

// The temporary directory does not exist, so the script cannot be created. The message shows the
// create error wrapped with "write swap script:", and LaunchSwap returns before any launcher runs.
TEST(LaunchSwap, AScriptThatCannotBeWrittenIsAnErrorAndNothingStarts) {
  config::testing::TempDir dir;
  auto s = LaunchSwap({"/nowhere/build", "/nowhere/corvane-auto-backup", (dir / "missing").string(), "/bin/false"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "write swap script: create " + (dir / "missing" / kSwapScriptName).string() + ": No such file or directory");
}

}  // namespace
}  // namespace platform
