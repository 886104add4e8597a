#include "core/log.h"
#include "platform/firewall.h"

namespace platform {

void ensureNetshFirewallRule(const ProgramRunner& run) {
  const std::string name = "name=" + std::string(kDiscoveryFirewallRuleName);
  (void)run("netsh", {"advfirewall", "firewall", "delete", "rule", name});
  auto added = run("netsh", {"advfirewall", "firewall", "add", "rule", name, "dir=in", "action=allow",
                             "protocol=UDP", "localport=5353", "enable=yes", "profile=any"});
  if (added)
    core::Logf("info: discovery: ensured inbound UDP 5353 firewall rule");
  else
    core::Logf("warn: discovery: could not add mDNS firewall rule: {}", added.error());
}

}  // namespace platform
