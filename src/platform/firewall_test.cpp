/*
 * Drives the netsh steps with a fake runner: each case fixes whether delete and add succeed, then
 * expects a delete call followed by an add call to netsh, and one log line.
 */
#include "platform/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"

namespace platform {
namespace {

TEST(NetshFirewallRule, RecreatesTheRuleAndLogsTheOutcome) {
  using Args = std::vector<std::string>;
  const Args remove = {"advfirewall", "firewall", "delete", "rule", "name=Corvane Auto Backup mDNS"};
  const Args add = {"advfirewall", "firewall", "add", "rule", "name=Corvane Auto Backup mDNS", "dir=in",
                    "action=allow", "protocol=UDP", "localport=5353", "enable=yes", "profile=any"};
  struct Case {
    bool deleteWorks, addWorks;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {true, true, "info: discovery: ensured inbound UDP 5353 firewall rule"},
           // No rule to delete on the first start: the add goes ahead.
           {false, true, "info: discovery: ensured inbound UDP 5353 firewall rule"},
           {true, false, "warn: discovery: could not add mDNS firewall rule: exit status 1"},
       }) {
    // Declared fresh inside the loop, so each case's expectations see only that case's calls and
    // log lines.
    std::vector<std::pair<std::string, Args>> calls;
    core::LogCapture log;
    EnsureNetshFirewallRule([&](const std::string& program, const Args& args) -> core::Status {
      calls.emplace_back(program, args);
      // The third argument tells the two calls apart.
      bool works = args[2] == "delete" ? c.deleteWorks : c.addWorks;
      if (works) return {};
      return core::Fail("exit status 1");
    });

    // The add must follow the delete even when the delete fails.
    EXPECT_THAT(calls, testing::ElementsAre(testing::Pair("netsh", remove), testing::Pair("netsh", add)));
    EXPECT_THAT(log.Lines(), testing::ElementsAre(c.line));
  }
}

}  // namespace
}  // namespace platform
