/*
 * Checks the copy tool's side of LAN sync at three levels. The first covers pure helpers: the
 * remote path, connection-string quoting, Go-style durations and parsing the statistics log. The
 * second covers password obscuring, checked by having the real tool reveal it. The third runs
 * runRcloneCopy against FakeRclone, a shell script that records its argv and environment and then
 * runs a chosen body, to pin down the command line, the options and how each failure is reported.
 * RcloneToStandIn then runs real copies with the installed tool against a LanStandIn SFTP server
 * and checks the files that arrive.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "lan/obscure.h"
#include "lan/rclone_copy.h"
#include "lan/test_support.h"

namespace lan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::LanStandIn;
using testing::readFile;
using testing::ScratchDir;

// A fixed install location; reveal and the RcloneToStandIn fixture both need the real tool there.
const std::string kRclone = "/usr/bin/rclone";

// What the real copy tool makes of an obscured text (which may begin with "-", hence the "--").
std::string reveal(const std::string& obscured) {
  // fd 3 is made a copy of the shell's standard error, which RunProcess captures. The tool's
  // standard output is sent to fd 3 and its own errors are discarded, so StderrText holds only the
  // revealed text. "$0" is the tool's path and "$1" is the obscured text.
  auto r = platform::RunProcess(core::Context::Background(),
                                {"/bin/sh", {"-c", R"(exec 3>&2; "$0" reveal -- "$1" 2>/dev/null >&3)", kRclone, obscured}});
  // The marker text is not one of the passwords tried below, so a failed reveal shows up as a
  // mismatch.
  if (!r || !r->Succeeded()) return "<reveal failed>";
  std::string out = r->StderrText;
  // The tool ends its output with one newline. Only that newline is removed, so the password's own
  // characters are kept.
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

TEST(RemoteDestPath, JoinsTheLastElementOfTheLocalPathByWindowsRules) {
  struct Case {
    std::string path, dest, want;
  };
  // The cases show that trailing separators on the local path do not matter and that the joined
  // destination is cleaned. For example, "Backups//2024/" plus "My Docs" gives "Backups/2024/My
  // Docs".
  for (const auto& c : std::vector<Case>{
           {R"(C:\Users\Ann\Documents)", "/Backups", "/Backups/Documents"},
           {R"(C:\Users\Ann\Documents\)", "/Backups/", "/Backups/Documents"},
           {"C:/Users/Ann/My Docs", "Backups//2024/", "Backups/2024/My Docs"},
           {R"(C:\Users\Ann\Documents)", "", "Documents"},
           {"/home/ann/Documents", "/Backups/./old/../new", "/Backups/new/Documents"},
           {"/home/ann/Documents", "/../x", "/x/Documents"},
           {"/home/ann/Documents", "../x", "../x/Documents"},
           {R"(\\nas\share\Photos)", "/P", "/P/Photos"},
           // Roots go straight into the destination, which is then left as it is.
           {R"(C:\)", "/Backups//C/", "/Backups//C/"},
           {"C:", "/Backups", "/Backups"},
           {"D:/", "", ""},
           {"/", "/Backups", "/Backups"},
           {R"(\\nas\share\)", "/B", "/B"},
           {"", "/B", "/B"},
           {R"(C:\Users\.)", "/B", "/B"},
           // Nor does a last element that would climb out of the destination.
           {R"(/home/ann/..\)", "/B", "/B"},
           {R"(C:\Users\..)", "/B", "/B"},
       }) {
    // Only Path and DestPath matter to remoteDestPath; the other Folder fields keep their
    // defaults.
    config::Folder f;
    f.Path = c.path;
    f.DestPath = c.dest;
    EXPECT_EQ(remoteDestPath(f), c.want) << c.path << " + " << c.dest;
  }
}

TEST(ParseRcloneStats, TheLastStatisticsLineCounts) {
  // 70000 bytes is over the 64 KiB (65536) line limit, so reading stops at this line.
  const std::string longLine(70000, 'x');
  struct Case {
    std::string name, output;
    CopyOutcome want;
  };
  // In "missing keys count 0", the later empty stats object replaces {10,1} as a whole instead of
  // merging with it, giving {0,0}.
  for (const auto& c : std::vector<Case>{
           {"nothing", "", {0, 0}},
           {"no statistics", R"({"level":"notice","msg":"Config file not found"})"
                             "\n",
            {0, 0}},
           {"real line",
            R"({"level":"notice","msg":"\nTransferred: 2.006 KiB\n","source":"accounting/stats.go:482","stats":{"bytes":2054,"checks":0,"deletedDirs":0,"deletes":0,"elapsedTime":0.21,"errors":0,"eta":null,"fatalError":false,"renames":0,"retryError":false,"speed":9781,"totalBytes":2054,"totalChecks":0,"totalTransfers":2,"transferTime":0.1,"transfers":2},"time":"2025-01-02T10:00:00Z"})"
            "\n",
            {2054, 0}},
           {"last wins", "{\"stats\":{\"bytes\":10,\"errors\":1}}\n{\"stats\":{\"bytes\":99,\"errors\":2}}\n", {99, 2}},
           {"missing keys count 0", "{\"stats\":{\"bytes\":10,\"errors\":1}}\n{\"stats\":{}}\n", {0, 0}},
           {"carriage return, no final newline", "{\"stats\":{\"bytes\":7,\"errors\":1}}\r", {7, 1}},
           {"lines that are not such JSON are skipped",
            "{\"stats\":{\"bytes\":5}}\nnot json\n[1,2]\n{\"stats\":3}\n{\"stats\":null}\n"
            "{\"stats\":{\"bytes\":\"9\"}}\n{\"stats\":{\"bytes\":1.5}}\n\xff\xfe\n\n",
            {5, 0}},
           {"an over-long line ends the reading",
            "{\"stats\":{\"bytes\":1}}\n" + longLine + "\n{\"stats\":{\"bytes\":5}}\n", {1, 0}},
       }) {
    // The skipped lines include stats values of the wrong type ("9", 1.5), which leave the earlier
    // {5,0} in place, and bytes that are not UTF-8.
    EXPECT_EQ(parseRcloneStats(c.output), c.want) << c.name;
  }
}

TEST(QuoteRemoteValue, NoValueCanEndItselfEarly) {
  struct Case {
    std::string value, want;
  };
  // Commas and colons pass through unchanged because they sit inside the quotes. Inner quotes are
  // doubled, so ",pass=x," becomes """,pass=x,""" and cannot start a new parameter.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1", R"("127.0.0.1")"},
           {"", R"("")"},
           {"a,port=1", R"("a,port=1")"},
           {"a:b", R"("a:b")"},
           {R"(say "hi")", R"("say ""hi""")"},
           {R"(",pass=x,")", R"(""",pass=x,""")"},
           {"it's", R"("it's")"},
       }) {
    EXPECT_EQ(QuoteRemoteValue(c.value), c.want);
  }
}

TEST(GoDuration, WritesDurationsAsTheTimeOutTextNeedsThem) {
  using namespace std::chrono;
  // Zero units below the largest one are still written: two hours gives "2h0m0s".
  EXPECT_EQ(GoDuration(kCopyTimeout), "2h0m0s");
  EXPECT_EQ(GoDuration(90s), "1m30s");
  EXPECT_EQ(GoDuration(1500ms), "1.5s");
  // Trailing zeros of the milliseconds are dropped: 250 ms is written "0.25", not "0.250".
  EXPECT_EQ(GoDuration(hours(1) + 250ms), "1h0m0.25s");
  // Below one second the value is written whole in milliseconds instead of as a fraction of a
  // second.
  EXPECT_EQ(GoDuration(300ms), "300ms");
  EXPECT_EQ(GoDuration(0ms), "0s");
}

TEST(ObscurePassword, RcloneRevealsEachFreshTextToThePassword) {
  // The list covers an empty password, the connection-string separators and quotes, multi-byte
  // UTF-8 and a long password.
  for (const std::string& password : std::vector<std::string>{"", "s3cret", "p,w:\"q\" 'z =", "ünïcødé ✓", std::string(100, '#')}) {
    auto a = obscurePassword(password);
    auto b = obscurePassword(password);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b) << "the IV must be fresh";
    for (const auto& text : {*a, *b}) {
      EXPECT_EQ(reveal(text), password);
      auto raw = core::Base64Decode(text, core::B64::UrlRaw);
      ASSERT_TRUE(raw) << text;  // unpadded URL-safe base64
      // The decoded text is 16 bytes longer than the password's UTF-8 bytes; an empty password
      // gives exactly 16 bytes.
      EXPECT_EQ(raw->size(), 16 + password.size());
    }
  }
}

// A program put in place of rclone: it records its arguments and environment beside itself and
// then does what the test asks.
class FakeRclone {
 public:
  // The script writes the arguments to args.tmp and the environment to env, and only then renames
  // args.tmp to args. Once args exists, both files are complete, which is what ran() relies on.
  explicit FakeRclone(const ScratchDir& dir, const std::string& body) : dir_(dir.path()) {
    path_ = (dir_ / "rclone").string();
    std::ofstream(path_) << "#!/bin/sh\n"
                         << "dir=$(dirname \"$0\")\n"
                         << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$dir/args.tmp\"\n"
                         << "env -0 > \"$dir/env\"; mv \"$dir/args.tmp\" \"$dir/args\"\n"
                         << body << "\n";
    ::chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }
  // The cancelling thread polls this to know that the process has really started.
  bool ran() const { return fs::exists(dir_ / "args"); }
  std::vector<std::string> args() const { return split(readFile(dir_ / "args")); }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> out;
    // Each entry is split at its first '=', so a value that itself contains '=' is kept whole.
    for (const auto& e : split(readFile(dir_ / "env"))) out[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    return out;
  }

 private:
  // The script ends every element with a NUL, so an empty argument such as the one after --config
  // comes back as an empty string.
  static std::vector<std::string> split(const std::string& nul_separated) {
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos < nul_separated.size();) {
      auto end = nul_separated.find('\0', pos);
      out.push_back(nul_separated.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }
  fs::path dir_;
  std::string path_;
};

syncAuthorizeResponse credentials(std::string user, std::string password) {
  // The port 2222 is what the expected command line shows as port="2222".
  return {2222, std::move(user), std::move(password), "2030-01-01T00:00:00Z"};
}

TEST(RunRcloneCopy, StartsTheToolWithTheExactCommandLineAndThePasswordInItsEnvironment) {
  ScratchDir dir("argv");
  FakeRclone tool(dir, R"(echo '{"stats":{"bytes":1,"errors":0}}' >&2
echo '{"level":"notice","msg":"done","stats":{"bytes":2054,"errors":1}}' >&2)");
  config::Folder folder;
  folder.Path = "/data/My Docs";
  folder.DestPath = "/Backups";
  // Both the user name and the password hold commas, colons and quotes. The user name must stay
  // inside its quoted value, and the password must appear in no argument.
  const auto auth = credentials(R"(ann,port=1:"x" 'y)", R"(pw, "secret":1)");

  auto outcome = runRcloneCopy(tool.path(), core::Context::Background(), folder, "127.0.0.1", auth);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // Two statistics lines are printed; the second, {2054,1}, replaces the first.
  EXPECT_EQ(*outcome, (CopyOutcome{2054, 1}));

  const auto args = tool.args();
  EXPECT_EQ(args, (std::vector<std::string>{
                      "copy", "/data/My Docs",
                      R"(:sftp,host="127.0.0.1",port="2222",user="ann,port=1:""x"" 'y":/Backups/My Docs)",
                      "--create-empty-src-dirs", "--use-json-log", "--stats-log-level", "NOTICE", "--stats", "1s",
                      "--config", ""}));
  auto env = tool.env();
  ASSERT_TRUE(env.contains("RCLONE_SFTP_PASS"));
  EXPECT_EQ(reveal(env["RCLONE_SFTP_PASS"]), auth.Password);
  for (const auto& a : args) {
    EXPECT_THAT(a, Not(HasSubstr("secret")));
    EXPECT_THAT(a, Not(HasSubstr(env["RCLONE_SFTP_PASS"])));
  }
  // The environment is passed on whole, with RCLONE_SFTP_PASS added to it.
  EXPECT_EQ(env["PATH"], std::getenv("PATH")) << "the service's own environment is passed on";
}

TEST(RunRcloneCopy, PassesTheLimitAndExclusionsAsArgumentsAndEachStatisticsLineAsItComes) {
  ScratchDir dir("options");
  FakeRclone tool(dir, R"sh(echo '{"stats":{"bytes":1,"totalBytes":10}}' >&2
echo 'not JSON' >&2
echo '{"level":"info","msg":"Copied (new)"}' >&2
echo '{"stats":{"bytes":10,"totalBytes":10,"transfers":1}}' >&2)sh");
  config::Folder folder;
  folder.Path = "/data/Docs";
  // Patterns that look like options must reach the tool as the values of --exclude and not as
  // flags of their own.
  folder.Excludes = {"-rf", "my file.txt", R"("quoted" 'x')", "--dry-run"};
  std::vector<CopyStats> seen;
  CopyOptions options{"08:00,2M 18:00,off", [&](const CopyStats& s) { seen.push_back(s); }};

  auto outcome = runRcloneCopy(tool.path(), core::Context::Background(), folder, "127.0.0.1",
                               credentials("u", "p"), options);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // Errors is missing from the last statistics line and so counts 0.
  EXPECT_EQ(*outcome, (CopyOutcome{10, 0}));
  auto args = tool.args();
  ASSERT_GE(args.size(), 11u);
  // The fixed part of the command line has 11 entries (copy, source, destination and eight flag
  // words), so the options start at index 11.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 11, args.end()),
            (std::vector<std::string>{"--bwlimit", "08:00,2M 18:00,off", "--exclude", "-rf", "--exclude",
                                      "my file.txt", "--exclude", R"("quoted" 'x')", "--exclude", "--dry-run"}));
  // Of the four stderr lines, only the two with a stats object reach OnStats, and they arrive in
  // order.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].BytesDone, 1);
  EXPECT_EQ(seen[1], (CopyStats{.BytesDone = 10, .BytesTotal = 10, .FilesDone = 1}));
}

TEST(RunRcloneCopy, ToolFailuresAndOddOutputGiveTheirResults) {
  const std::string hang = "sleep 1000";
  enum class Ctx { Live, Deadline, Cancelled };
  struct Case {
    std::string name, body;
    std::chrono::milliseconds timeout = kCopyTimeout;
    Ctx ctx = Ctx::Live;
    std::string error;  // "" for success
    CopyOutcome want{};
  };
  const std::string longLine(100 * 1024, 'x');
  std::string lots;
  // More than the kept part of the output: only its end survives, with the last statistics.
  for (int i = 0; i < 50000; ++i) lots += "{\"level\":\"error\",\"msg\":\"file " + std::to_string(i) + " failed\"}\n";
  const std::vector<Case> cases = {
      {"exit status", "echo '{\"stats\":{\"bytes\":5}}' >&2; exit 3", kCopyTimeout, Ctx::Live,
       "rclone copy failed: exit status 3"},
      {"time-out", hang, 1500ms, Ctx::Live, "sync timed out after 1.5s — will retry"},
      {"caller's deadline", hang, kCopyTimeout, Ctx::Deadline, "rclone copy failed: signal: killed"},
      {"caller cancelled", hang, kCopyTimeout, Ctx::Cancelled, "rclone copy failed: signal: killed"},
      {"no statistics", "echo 'plain text, no JSON' >&2", kCopyTimeout, Ctx::Live, "", {0, 0}},
      {"long line between statistics",
       "echo '{\"stats\":{\"bytes\":1}}' >&2; printf '%s\\n' '" + longLine + "' >&2; echo '{\"stats\":{\"bytes\":5}}' >&2",
       kCopyTimeout, Ctx::Live, "", {1, 0}},
      {"much output before the last statistics",
       "cat >&2 <<'EOF'\n" + lots + "{\"stats\":{\"bytes\":3,\"errors\":50000}}\nEOF", kCopyTimeout, Ctx::Live, "",
       {3, 50000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("outcome");
    FakeRclone tool(dir, c.body);
    auto parent = core::Context::Background().WithCancel();
    // The caller's own one-second deadline ends first, so the kill is reported as a failure and
    // not as this copy's time-out.
    auto ctx = c.ctx == Ctx::Deadline ? parent.WithTimeout(1s) : parent;
    // The jthread is joined when the loop body ends. It waits up to 1000 × 20 ms for the script to
    // record its arguments before cancelling, so the cancel hits a running process. In the other
    // cases it returns at once.
    std::jthread canceller([&] {
      if (c.ctx != Ctx::Cancelled) return;
      for (int i = 0; i < 1000 && !tool.ran(); ++i) std::this_thread::sleep_for(20ms);
      parent.Cancel();
    });
    config::Folder folder;
    folder.Path = "/data/Docs";
    // Empty options mean no bandwidth limit and no OnStats callback.
    auto outcome = runRcloneCopy(tool.path(), ctx, folder, "127.0.0.1", credentials("u", "p"), {}, c.timeout);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(*outcome, c.want);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.error);
    }
  }

  // A tool that cannot be started gives the wrapped start error, not a time-out.
  auto missing = runRcloneCopy("/nonexistent/rclone", core::Context::Background(), config::Folder{}, "127.0.0.1",
                               credentials("u", "p"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rclone copy failed: start /nonexistent/rclone: No such file or directory");
}

// Real copies with the real tool to the stand-in's SFTP side.
class RcloneToStandIn : public ::testing::Test {
 protected:
  // The variables are set before the server starts any thread, and the copies inherit them. The
  // server is created once per suite and Reset before each test.
  static void SetUpTestSuite() {
    // A refused login is retried by rclone for several seconds by default; one attempt tells
    // the same. Set while no other thread runs; the copies inherit it with the environment.
    ::setenv("RCLONE_RETRIES", "1", 1);
    ::setenv("RCLONE_LOW_LEVEL_RETRIES", "1", 1);
    server = new LanStandIn();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // The source tree holds 6 bytes in a.txt, 2048 bytes in sub/b.bin and an empty folder, which
  // only --create-empty-src-dirs carries over.
  void SetUp() override {
    server->Reset();
    const fs::path src = scratch.path() / "My Documents";
    fs::create_directories(src / "sub");
    fs::create_directories(src / "empty");
    std::ofstream(src / "a.txt") << "alpha\n";
    std::ofstream(src / "sub" / "b.bin", std::ios::binary) << std::string(2048, '\x7f');
    folder.Path = src.string();
  }

  // The copy of the source tree as it arrived under the volume.
  void expectArrived(const fs::path& under) {
    EXPECT_EQ(readFile(under / "a.txt"), "alpha\n");
    EXPECT_EQ(readFile(under / "sub" / "b.bin"), std::string(2048, '\x7f'));
    EXPECT_TRUE(fs::is_directory(under / "empty"));
  }

  static LanStandIn* server;
  ScratchDir scratch{"copy"};
  config::Folder folder;
};
LanStandIn* RcloneToStandIn::server = nullptr;

TEST_F(RcloneToStandIn, CopiesFilesAndEmptyFoldersUnderTheRemotePath) {
  // The doubled and trailing slashes are cleaned away, so the files land in Projects/2024 inside
  // the authorized volume.
  folder.DestPath = "/Projects//2024/";
  auto auth = authorizeSync(core::Context::Background(), server->host(), server->port(), "tok-ann", "Backups");
  ASSERT_TRUE(auth) << auth.error().message();
  auto outcome = runRcloneCopy(kRclone, core::Context::Background(), folder, server->host(), *auth);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // 6 bytes from a.txt plus 2048 from b.bin; no file failed.
  EXPECT_EQ(*outcome, (CopyOutcome{6 + 2048, 0}));
  expectArrived(server->dataDir() / "Backups" / "Projects" / "2024" / "My Documents");
}

TEST_F(RcloneToStandIn, CredentialsWithSeparatorsAndQuotesReachTheServerUnchanged) {
  // Were a value not quoted, the user name below would set the port to 1 and the copy would fail.
  const std::string user = R"(ann,port=1:"x" 'y)";
  // The server is made to issue these exact values, so the quoting is checked end to end through a
  // real login.
  server->Control("force_credentials", {{"username", user}, {"password", R"(p,w:"q" 'z =)"}});
  auto auth = authorizeSync(core::Context::Background(), server->host(), server->port(), "tok-ann", "Shared");
  ASSERT_TRUE(auth) << auth.error().message();
  ASSERT_EQ(auth->Username, user);
  auto outcome = runRcloneCopy(kRclone, core::Context::Background(), folder, server->host(), *auth);
  ASSERT_TRUE(outcome) << outcome.error().message();
  expectArrived(server->dataDir() / "Shared" / "My Documents");
}

TEST_F(RcloneToStandIn, ExcludedFilesNeverReachTheServer) {
  const fs::path src(folder.Path);
  std::ofstream(src / "-rf") << "x";
  std::ofstream(src / "skip me.tmp") << "x";
  std::ofstream(src / "sub" / "\"q\".log") << "x";
  folder.Excludes = {"-rf", "*.tmp", "\"q\".log"};
  folder.DestPath = "/excluding";  // the stand-in's data outlives its Reset
  auto auth = authorizeSync(core::Context::Background(), server->host(), server->port(), "tok-ann", "Backups");
  ASSERT_TRUE(auth) << auth.error().message();
  auto outcome = runRcloneCopy(kRclone, core::Context::Background(), folder, server->host(), *auth);
  ASSERT_TRUE(outcome) << outcome.error().message();
  const fs::path under = server->dataDir() / "Backups" / "excluding" / "My Documents";
  expectArrived(under);
  // The three names cover an option-like name, a wildcard and quotes.
  EXPECT_FALSE(fs::exists(under / "-rf"));
  EXPECT_FALSE(fs::exists(under / "skip me.tmp"));
  EXPECT_FALSE(fs::exists(under / "sub" / "\"q\".log"));
}

TEST_F(RcloneToStandIn, RefusedLoginFailsTheCopy) {
  auto auth = authorizeSync(core::Context::Background(), server->host(), server->port(), "tok-ann", "Backups");
  ASSERT_TRUE(auth) << auth.error().message();
  // With one retry set for the suite, the refused login ends the tool quickly with exit status 1.
  auth->Password += "-wrong";
  auto outcome = runRcloneCopy(kRclone, core::Context::Background(), folder, server->host(), *auth);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "rclone copy failed: exit status 1");
  // Nothing is created on the server when the login fails.
  EXPECT_FALSE(fs::exists(server->dataDir() / "Backups" / "My Documents"));
}

}  // namespace
}  // namespace lan
