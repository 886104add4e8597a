#include "cli.h"

#include <gtest/gtest.h>

#include "platform/appdir.h"

namespace cli {
namespace {

using Action = Parsed::Action;

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    int status;
    std::string appDir;
    long long port;
    std::string err;  // first line of standard error
  };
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
    for (const auto& a : c.args) label += a + " ";
    Parsed p = Parse(c.args, "/d");
    EXPECT_EQ(p.action, c.action) << label;
    if (c.action == Action::Exit) {
      EXPECT_EQ(p.exitStatus, c.status) << label;
      EXPECT_EQ(p.stderrText.substr(0, p.stderrText.find('\n')), c.err) << label;
      EXPECT_NE(p.stderrText.find("Override port (default reads from config)"), std::string::npos) << label;
    } else if (c.action == Action::Serve) {
      EXPECT_EQ(p.serve.appDir, c.appDir) << label;
      EXPECT_EQ(p.serve.port, c.port) << label;
    }
  }
}

TEST(CommandLine, UsageShowsTheDefaultDirectory) {
  Parsed p = Parse({"-h"}, "C:\\Program Files\\CorvaneAutoBackup");
  EXPECT_NE(p.stderrText.find("Corvane Auto Backup install directory (default \"C:\\\\Program Files\\\\CorvaneAutoBackup\")"),
            std::string::npos)
      << p.stderrText;
}

TEST(AppDir, Defaults) {
  EXPECT_EQ(platform::defaultAppDir(), "/opt/CorvaneAutoBackup");
  EXPECT_EQ(platform::WindowsAppDir(""), "C:\\Program Files\\CorvaneAutoBackup");
  EXPECT_EQ(platform::WindowsAppDir("D:\\Apps"), "D:\\Apps\\CorvaneAutoBackup");
}

}  // namespace
}  // namespace cli
