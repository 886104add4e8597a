/*
 * Checks the command-line parser against a table of argument lists, giving for each the expected
 * action, exit status, app dir, port, and first line of standard error. It also checks how the
 * usage text quotes a Windows default, and the default install directories.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include "platform/appdir.h"

namespace cli {
namespace {


TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> Args;
    cli::Action Action;
    int Status;
    std::string AppDir;
    long long Port;
    std::string Err;  // first line of standard error
  };
  // "rest" stops parsing, so the "-port 1" after it is ignored; "Version" is not the sub-command
  // because matching is case-sensitive; and after "--" nothing is read.
  const Case cases[] = {
      {{}, Action::Serve, 0, "/d", 0, ""},
      {{"version"}, Action::Version, 0, "/d", 0, ""},
      {{"serve", "-port", "9100"}, Action::Serve, 0, "/d", 9100, ""},
      {{"serve", "--port=9100", "-app-dir", "/x"}, Action::Serve, 0, "/x", 9100, ""},
      {{"-port=0x10"}, Action::Serve, 0, "/d", 16, ""},
      {{"--app-dir=/y", "rest", "-port", "1"}, Action::Serve, 0, "/y", 0, ""},
      {{"start", "-port", "9100"}, Action::Serve, 0, "/d", 0, ""},
      {{"serve", "--", "-port", "5"}, Action::Serve, 0, "/d", 0, ""},
      {{"Version"}, Action::Serve, 0, "/d", 0, ""},
      {{"-version"}, Action::Exit, 2, "", 0, "flag provided but not defined: -version"},
      {{"--version"}, Action::Exit, 2, "", 0, "flag provided but not defined: -version"},
      {{"serve", "-port", "abc"}, Action::Exit, 2, "", 0, "invalid value \"abc\" for flag -port: parse error"},
      {{"serve", "-port"}, Action::Exit, 2, "", 0, "flag needs an argument: -port"},
      {{"---port=1"}, Action::Exit, 2, "", 0, "bad flag syntax: ---port=1"},
      {{"-h"}, Action::Exit, 0, "", 0, "Usage of serve:"},
      {{"serve", "--help"}, Action::Exit, 0, "", 0, "Usage of serve:"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.Args) label += a + " ";
    Parsed p = Parse(c.Args, "/d");
    EXPECT_EQ(p.Action, c.Action) << label;
    // Errors and help both carry the usage text, which the "Override port" line confirms; the
    // first line tells them apart.
    if (c.Action == Action::Exit) {
      EXPECT_EQ(p.ExitStatus, c.Status) << label;
      EXPECT_EQ(p.StderrText.substr(0, p.StderrText.find('\n')), c.Err) << label;
      EXPECT_NE(p.StderrText.find("Override port (default reads from config)"), std::string::npos) << label;
    } else if (c.Action == Action::Serve) {
      EXPECT_EQ(p.Serve.AppDir, c.AppDir) << label;
      EXPECT_EQ(p.Serve.Port, c.Port) << label;
    }
  }
}

TEST(CommandLine, UsageShowsTheDefaultDirectory) {
  Parsed p = Parse({"-h"}, "C:\\Program Files\\CorvaneAutoBackup");
  // The expected text doubles each backslash, as Quote escapes them.
  EXPECT_NE(p.StderrText.find("Corvane Auto Backup install directory (default \"C:\\\\Program Files\\\\CorvaneAutoBackup\")"),
            std::string::npos)
      << p.StderrText;
}

TEST(AppDir, Defaults) {
  // The defaults asserted here: a fixed directory under /opt, Program Files when no base is given,
  // and the folder name appended to a given base.
  EXPECT_EQ(platform::defaultAppDir(), "/opt/CorvaneAutoBackup");
  EXPECT_EQ(platform::WindowsAppDir(""), "C:\\Program Files\\CorvaneAutoBackup");
  EXPECT_EQ(platform::WindowsAppDir("D:\\Apps"), "D:\\Apps\\CorvaneAutoBackup");
}

}  // namespace
}  // namespace cli
