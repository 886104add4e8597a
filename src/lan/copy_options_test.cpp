/*
 * Tests the validators with tables of values that must pass and values that must fail, each
 * failure matched by a substring of its error. It then checks the same decisions against the real
 * copy tool. That test runs the tool's lsf command on an empty scratch directory with the built
 * options and counts a successful run as acceptance. Each run goes on its own thread through
 * std::async, and the results are collected at the end.
 */
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lan/copy_options.h"
#include "lan/test_support.h"
#include "platform/process.h"

namespace lan {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ValidateBandwidthLimit, TakesTheToolsSyntaxAndRefusesWhatItWouldRefuse) {
  for (const char* ok : {"", "10M", "512k", "2", "1.5", "0", "10MiB", "1.5Mi", "100B", "3G", "1t", "2P", "off", "OFF",
                         "1M:512k", "off:10M", "10M:off", "08:00,2M 18:00,off", "Mon-08:00,512k",
                         "monday-00:00,1M:1M sun-23:59,off", "08:00,2M  18:00,off", "23:59,1"}) {
    EXPECT_TRUE(ValidateBandwidthLimit(ok)) << ok;
  }
  struct Case {
    const char* limit;
    const char* reason;
  };
  for (const auto& c : std::vector<Case>{
           {"10X", R"(bad size "10X")"},
           {"M", R"(bad size "M")"},
           {"-5M", R"(bad size "-5M")"},
           {"1e3", R"(bad size "1e3")"},
           {"1.2.3M", R"(bad size "1.2.3M")"},
           {"inf", R"(bad size "inf")"},
           {"10M:", R"(bad size "")"},
           {"1M:2M:3M", R"(bad size "2M:3M")"},
           {"8:00,2M", R"(bad time "8:00")"},
           {"24:00,2M", R"(bad time "24:00")"},
           {"12:60,2M", R"(bad time "12:60")"},
           {"12-30,2M", R"(bad day "12")"},
           {"Mox-08:00,1M", R"(bad day "Mox")"},
           {"08:00,", R"(bad size "")"},
           {"08:00,2M,3M", R"(bad timetable entry "08:00,2M,3M")"},
           {"08:00,2M 18:00", R"(bad timetable entry "18:00")"},
           {"10M --config=/x", R"(bad timetable entry "10M")"},
           {"10M\n", "control character"},
       }) {
    auto s = ValidateBandwidthLimit(c.limit);
    ASSERT_FALSE(s) << c.limit;
    EXPECT_THAT(s.error().message(), HasSubstr(c.reason)) << c.limit;
  }
  // One byte over the length limit fails before any parsing.
  EXPECT_FALSE(ValidateBandwidthLimit(std::string(kMaxBandwidthLimitBytes + 1, '1')));
}

TEST(ValidateExcludes, BoundsThePatternsAndRefusesGlobsTheToolRefuses) {
  EXPECT_TRUE(ValidateExcludes({}));
  // Leading dashes, spaces and quotes are fine in a pattern, since each pattern reaches the tool
  // as its own argument. Nested brackets and an escaped ']' are valid globs.
  EXPECT_TRUE(ValidateExcludes({"*.tmp", "/cache/**", "-rf", "my file.txt", R"("quoted")", "it's", "[[a]]",
                                "{a,b}.log", "a\\]", "**", std::string(kMaxExcludeBytes, 'x')}));
  // Exactly kMaxExcludes patterns is still allowed.
  EXPECT_TRUE(ValidateExcludes(std::vector<std::string>(kMaxExcludes, "*.tmp")));

  struct Case {
    std::vector<std::string> patterns;
    const char* reason;
  };
  for (const auto& c : std::vector<Case>{
           {{"*.tmp", ""}, "pattern 2 is empty"},
           {{std::string(kMaxExcludeBytes + 1, 'x')}, "pattern 1 is longer than 1024 bytes"},
           {std::vector<std::string>(kMaxExcludes + 1, "*.tmp"), "more than 100 patterns"},
           {{"a\tb"}, "pattern 1 contains a control character"},
           {{"a\nb"}, "pattern 1 contains a control character"},
           {{"[abc"}, R"(pattern "[abc": '[' without ']')"},
           {{"a]"}, R"(pattern "a]": ']' without '[')"},
           {{"{a,{b}}"}, "'{' inside '{...}'"},
           {{"}x"}, "'}' without '{'"},
           {{"{a"}, "'{' without '}'"},
           {{"***"}, "more than two stars in a row"},
       }) {
    auto s = ValidateExcludes(c.patterns);
    ASSERT_FALSE(s) << c.reason;
    EXPECT_THAT(s.error().message(), HasSubstr(c.reason));
  }
}

// Whatever is accepted here must be accepted by the real copy tool, or every copy would fail.
TEST(CopyOptions, WhatIsAcceptedTheToolAcceptsToo) {
  testing::ScratchDir empty("copy-options");
  auto toolAccepts = [&](const std::vector<std::string>& args) {
    // Listing an empty directory does no work, so the exit status depends only on whether the tool
    // takes the options.
    platform::Command cmd{"/usr/bin/rclone", {"lsf", empty.path().string()}};
    cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
    auto r = platform::RunProcess(core::Context::Background(), cmd);
    // A process that could not be started counts as a refusal.
    return r && r->Succeeded();
  };
  // The tool takes about half a second to start: the runs go side by side.
  struct Run {
    std::string what;
    bool wantAccepted;
    std::future<bool> accepted;
  };
  std::vector<Run> runs;
  auto check = [&](std::string what, bool want, std::vector<std::string> args) {
    // std::launch::async gives each run its own thread instead of deferring it until get.
    runs.push_back({std::move(what), want, std::async(std::launch::async, toolAccepts, std::move(args))});
  };
  for (const char* limit : {"1.5Mi", "100B", "off:10M", "08:00,2M 18:00,off", "monday-00:00,1M:1M sun-23:59,off"}) {
    ASSERT_TRUE(ValidateBandwidthLimit(limit)) << limit;
    check(limit, true, CopyOptionArgs(limit, {}));
  }
  std::vector<std::string> patterns{"*.tmp", "/cache/**", "-rf", "--dry-run", "my file.txt", R"("quoted")", "[[a]]",
                                    "{a,b}.log", "a\\]"};
  ASSERT_TRUE(ValidateExcludes(patterns));
  // The patterns starting with dashes show that the tool takes them as values of --exclude.
  check("the accepted patterns", true, CopyOptionArgs("", patterns));
  // And the tool refuses what is refused here for its syntax.
  for (const char* glob : {"[abc", "a]", "{a,{b}}", "***"}) {
    EXPECT_FALSE(ValidateExcludes({glob})) << glob;
    check(glob, false, CopyOptionArgs("", {glob}));
  }
  // get waits for each run, so every process has finished before the test ends.
  for (auto& r : runs) EXPECT_EQ(r.accepted.get(), r.wantAccepted) << r.what;
}

TEST(CopyOptionArgs, GivesEveryValueAnArgumentOfItsOwn) {
  // Nothing set gives no arguments at all.
  EXPECT_TRUE(CopyOptionArgs("", {}).empty());
  EXPECT_THAT(CopyOptionArgs("08:00,2M 18:00,off", {"-rf", "a b", R"("q")"}),
              ElementsAre("--bwlimit", "08:00,2M 18:00,off", "--exclude", "-rf", "--exclude", "a b", "--exclude",
                          R"("q")"));
}

}  // namespace
}  // namespace lan
