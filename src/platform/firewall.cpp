#include "core/log.h"
#include "platform/firewall.h"

namespace platform {

void EnsureNetshFirewallRule(const ProgramRunner& run) {
  const std::string name = "name=" + std::string(kDiscoveryFirewallRuleName);
  // Deleting first keeps one rule however often this runs; its failure only means there was none.
  (void)run("netsh", {"advfirewall", "firewall", "delete", "rule", name});
  auto added = run("netsh", {"advfirewall", "firewall", "add", "rule", name, "dir=in", "action=allow",
                             "protocol=UDP", "localport=5353", "enable=yes", "profile=any"});
  if (added)
    core::Logf("info: discovery: ensured inbound UDP 5353 firewall rule");
  else
    core::Logf("warn: discovery: could not add mDNS firewall rule: {}", added.error());
}

}  // namespace platform
