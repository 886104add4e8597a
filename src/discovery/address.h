// Which address of a discovered server this computer should use: an IPv4 address on one of its own
// networks first, then any routable one, then a link-local one; loopback and IPv6 never. The
// functions keep no state (the ones without an interface table read the live one on every call)
// and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/netif.h"

namespace discovery {

// An IPv4 network of this computer: an interface's address with its mask.
struct Network {
  std::uint32_t Address = 0;  // host byte order
  int PrefixLength = 0;       // 0 to 32

  bool Contains(std::uint32_t ip) const;
  std::string String() const;  // "192.168.1.5/24"
  bool operator==(const Network&) const = default;
};

// The interface-name prefixes of virtual adapters (containers, bridges, VPNs), whose networks are
// not the LAN; case-sensitive.
inline constexpr std::string_view kVirtualIfacePrefixes[] = {
    "docker", "br-", "veth", "virbr", "tailscale", "tun", "utun", "wg", "zt"};

// True when the interface name begins with one of kVirtualIfacePrefixes.
bool isVirtualIface(std::string_view name);

// This computer's IPv4 networks on interfaces that are up, not loopback and not virtual, in
// interface order. An IPv4-mapped IPv6 address counts as its IPv4 form. Empty when the
// interfaces cannot be listed.
std::vector<Network> localNetworks();
std::vector<Network> localNetworks(const core::Result<std::vector<platform::NetInterface>>& interfaces);

// The dotted-decimal IPv4 address to reach a server by, from the addresses announced for it in
// the order collected; empty when none is usable.
std::string bestAddress(const std::vector<std::string>& candidates);
std::string bestAddress(const std::vector<std::string>& candidates, const std::vector<Network>& networks);

}  // namespace discovery
