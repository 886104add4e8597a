#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Command shell(std::string script, std::vector<std::string> args = {}) {
  Command cmd{"/bin/sh", {"-c", std::move(script), "sh"}};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  return cmd;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits (bounded) for a condition that another process brings about.
template <typename F>
bool eventually(F cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return cond();
}

bool gone(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
}

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("cvb-process-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(Process, ChildSeesExactArgumentsEnvironmentAndOnlyTheStandardDescriptors) {
  // Every argument arrives as one word, untouched by any shell; stdin and stdout are the null
  // device (stdin reads end at once) and no descriptor of ours leaks into the child. Python
  // reports this because a shell would move descriptors about for its own redirections.
  const std::string report = R"(import os, sys
w = sys.stderr.write
for a in sys.argv[1:]: w("<%s>\n" % a)
w("X=%s HOME=%s\n" % (os.environ.get("CVB_X"), os.environ.get("HOME")))
w("stdin=%r\n" % sys.stdin.read())
for fd in range(256):
    try: w("%d %s\n" % (fd, os.readlink("/proc/self/fd/%d" % fd)))
    except OSError: pass
)";
  Command cmd{"/usr/bin/python3", {"-c", report, "a b", "", "q\"uo'te", "$HOME", "*", "-x"}};
  cmd.Env = {{"CVB_X", "x=1,2"}, {"HOME", "/nowhere"}};
  auto r = RunProcess(core::Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->StderrText, ::testing::MatchesRegex(R"(<a b>
<>
<q"uo'te>
<\$HOME>
<\*>
<-x>
X=x=1,2 HOME=/nowhere
stdin=''
0 /dev/null
1 /dev/null
2 pipe:\[[0-9]+\]
)"));
  EXPECT_TRUE(r->Succeeded());
  EXPECT_FALSE(r->Killed);
}

TEST_F(Process, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    int exit_code, TermSignal;
    std::string error;  // of ExitError; empty for success
  };
  for (const auto& c : std::vector<Case>{
           {"exit 0", 0, 0, ""},
           {"echo bad >&2; exit 3", 3, 0, "exit status 3"},
           {"kill -TERM $$", -1, 15, "signal: terminated"},
       }) {
    SCOPED_TRACE(c.script);
    auto r = RunProcess(core::Context::Background(), shell(c.script));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ExitCode, c.exit_code);
    EXPECT_EQ(r->TermSignal, c.TermSignal);
    auto s = ExitError(*r);
    EXPECT_EQ(s ? "" : s.error().message(), c.error);
  }
}

TEST_F(Process, ProgramThatCannotStartIsAnError) {
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  struct Case {
    std::string program, error;
  };
  for (const auto& c : std::vector<Case>{
           {(dir / "missing").string(), "No such file or directory"},
           {(dir / "not-executable").string(), "Permission denied"},
           {"sh", "No such file or directory"},  // no PATH search: the program is a path
       }) {
    auto r = RunProcess(core::Context::Background(), Command{c.program, {}});
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().message(), "start " + c.program + ": " + c.error);
  }
}

TEST_F(Process, EndedContextKillsTheWholeProcessGroup) {
  // The script leaves a grandchild that holds standard error open; both must die.
  const std::string script = R"(echo started >&2; sleep 1000 & echo $! > "$1.tmp"; mv "$1.tmp" "$1"; wait)";
  enum class End { Cancel, Deadline, ParentCancel };
  for (End end : {End::Cancel, End::Deadline, End::ParentCancel}) {
    SCOPED_TRACE(static_cast<int>(end));
    const fs::path pidfile = dir / ("pid" + std::to_string(static_cast<int>(end)));
    auto parent = core::Context::Background().WithCancel();
    auto ctx = end == End::Deadline ? parent.WithTimeout(2s) : parent.WithCancel();
    std::jthread canceller([&] {
      if (end == End::Deadline) return;
      eventually([&] { return fs::exists(pidfile); });
      (end == End::Cancel ? ctx : parent).Cancel();
    });
    auto r = RunProcess(ctx, shell(script, {pidfile.string()}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Killed);
    EXPECT_EQ(r->TermSignal, SIGKILL);
    EXPECT_EQ(r->StderrText, "started\n");
    EXPECT_EQ(ExitError(*r).error().message(), "signal: killed");
    pid_t grandchild = std::stoi(readFile(pidfile));
    EXPECT_TRUE(eventually([&] { return gone(grandchild); })) << "grandchild " << grandchild << " survived";
  }
}

TEST_F(Process, AlreadyEndedContextStartsNothing) {
  auto ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  auto r = RunProcess(ctx, shell("touch \"$1\"", {(dir / "ran").string()}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrCanceled));
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST_F(Process, LargeStandardErrorKeepsItsLastWholeLines) {
  // Far more than a pipe holds: the child would block for ever if the runner stopped reading.
  auto cmd = shell("i=0; while [ $i -lt 30000 ]; do i=$((i+1)); echo \"line $i\"; done >&2");
  cmd.StderrLimit = 1000;
  auto r = RunProcess(core::Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Succeeded());
  EXPECT_LE(r->StderrText.size(), 1000u);
  EXPECT_GT(r->StderrText.size(), 900u);
  EXPECT_THAT(r->StderrText, ::testing::StartsWith("line "));
  EXPECT_THAT(r->StderrText, ::testing::EndsWith("\nline 29999\nline 30000\n"));
}

// A caller follows the child as it works: each line is handed over while the child still runs.
TEST_F(Process, HandsOverStandardErrorLineByLineAsItArrives) {
  auto started = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> seen;
  Command cmd = shell(R"(printf 'one\ntw' >&2; sleep 1; printf 'o\nlast' >&2)");
  cmd.OnStderrLine = [&](std::string_view line) { seen.emplace_back(line, std::chrono::steady_clock::now() - started); };
  auto r = RunProcess(core::Context::Background(), cmd);
  auto ended = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "one");
  EXPECT_EQ(seen[1].first, "two");
  EXPECT_EQ(seen[2].first, "last");
  EXPECT_LT(seen[0].second, ended - 500ms);  // not held back until the end
  EXPECT_EQ(r->StderrText, "one\ntwo\nlast");
}

TEST(LineFeed, SplitsChunksIntoWholeLinesAndDropsOverlongOnes) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {{"a\nb\n"}, {"a", "b"}},
           {{"a", "b", "\nc"}, {"ab", "c"}},               // the last line comes at the end
           {{"\n\nx\r\n"}, {"", "", "x\r"}},
           {{"0123456789\nok\n"}, {"ok"}},                // 10 bytes: too long
           {{"01234", "56789", "more\nok"}, {"ok"}},       // too long across chunks
           {{"012345678\n"}, {"012345678"}},
       }) {
    std::vector<std::string> got;
    LineFeed feed([&](std::string_view l) { got.emplace_back(l); }, 10);
    for (const auto& chunk : c.chunks) feed.Append(chunk);
    feed.Finish();
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.chunks);
  }
}

TEST(TailLines, KeepsWholeLinesWithinTheLimit) {
  struct Case {
    std::vector<std::string> chunks;
    std::size_t limit;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{"a\nb\n"}, 10, "a\nb\n"},
           {{"aaaa\nbbbb\ncccc\n"}, 10, "bbbb\ncccc\n"},           // the cut falls on a line start
           {{"aaaa\nbbbb\ncccc\n"}, 9, "cccc\n"},                  // a line cut short is dropped
           {{"a\nbc"}, 10, "a\nbc"},                              // an unfinished last line stays
           {{"x\n", std::string(20, 'y'), "yyyy\nz\n"}, 8, "z\n"},  // no tail of an over-long line
           {{"a\n", std::string(20, 'y')}, 8, ""},
       }) {
    TailLines t(c.limit);
    for (const auto& chunk : c.chunks) t.Append(chunk);
    EXPECT_EQ(t.Take(), c.want) << ::testing::PrintToString(c.chunks) << " limit " << c.limit;
  }
}

}  // namespace
}  // namespace platform
