// The host firewall rule that lets multicast DNS answers (UDP 5353) in, so that discovery hears
// the LAN servers. Windows recreates the rule with netsh at start-up; Linux has no counterpart and
// does nothing. Nothing here keeps state; EnsureDiscoveryFirewall runs once, in a task of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace platform {

inline constexpr std::string_view kDiscoveryFirewallRuleName = "Corvane Auto Backup mDNS";

// Makes sure the inbound rule exists and logs the outcome. On Linux: nothing, and no log line.
void EnsureDiscoveryFirewall();

// Runs a program found through the search path with the arguments as separate arguments, waits
// for it and returns its error: a non-zero exit status, or failure to start.
using ProgramRunner =
    std::function<core::Status(const std::string& program, const std::vector<std::string>& args)>;

// The netsh steps with the given runner: delete the rule (it may not exist, so the outcome does
// not matter), add it, log whether that worked. Deleting first keeps exactly one rule of the name.
// Portable, so that every build's tests cover what the Windows build runs.
void EnsureNetshFirewallRule(const ProgramRunner& run);

}  // namespace platform
