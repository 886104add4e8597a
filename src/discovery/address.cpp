/*
 * Chooses the IPv4 address to reach a discovered server by. localNetworks filters an interface
 * table down to the IPv4 networks of interfaces that are up, not loopback and not virtual.
 * bestAddress parses each candidate with parseIpv4, which also unwraps IPv4-mapped IPv6 text, and
 * ranks the results in three passes against those networks. Nothing is kept between calls.
 */
#include "discovery/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

namespace discovery {
namespace {

struct Ipv4 {
  std::uint32_t value;  // host byte order
  bool mapped;          // written as an IPv4-mapped IPv6 address
};

std::optional<Ipv4> parseIpv4(const std::string& text) {
  std::array<std::uint8_t, 16> b{};
  auto join = [&](std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
           std::uint32_t{b[at + 3]};
  };
  // Plain dotted text is tried first. Any IPv6 form other than ::ffff:a.b.c.d is rejected, so
  // native IPv6 candidates never get through.
  if (inet_pton(AF_INET, text.c_str(), b.data()) == 1) return Ipv4{join(0), false};
  if (inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return std::nullopt;
  constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b.begin())) return std::nullopt;
  return Ipv4{join(12), true};
}

std::string dotted(std::uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

bool isLoopback(std::uint32_t ip) { return ip >> 24 == 127; }
bool isLinkLocal(std::uint32_t ip) { return ip >> 16 == 0xa9fe; }  // 169.254.0.0/16

}  // namespace

bool Network::Contains(std::uint32_t ip) const {
  // A zero prefix is handled apart because shifting a 32-bit value by 32 is undefined. For
  // example, /24 gives 0xffffff00, and /0 matches every address.
  std::uint32_t mask = PrefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - PrefixLength);
  return (ip & mask) == (Address & mask);
}

std::string Network::String() const { return fmt::format("{}/{}", dotted(Address), PrefixLength); }

bool isVirtualIface(std::string_view name) {
  for (auto prefix : kVirtualIfacePrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

std::vector<Network> localNetworks() { return localNetworks(platform::ListInterfaces()); }

std::vector<Network> localNetworks(const core::Result<std::vector<platform::NetInterface>>& interfaces) {
  std::vector<Network> out;
  if (!interfaces) return out;
  for (const auto& iface : *interfaces) {
    if (!iface.Up || iface.Loopback || isVirtualIface(iface.Name)) continue;
    for (const auto& addr : iface.Addresses) {
      auto ip = parseIpv4(addr.IP);
      if (!ip || addr.PrefixLength < 0) continue;
      // A mapped address's mask covers 128 bits, of which the IPv4 part is the last 32.
      int prefix = ip->mapped ? std::max(addr.PrefixLength - 96, 0) : addr.PrefixLength;
      // A plain IPv4 address with a prefix over 32 is dropped, while a mapped one of /120 arrives
      // here as /24.
      if (prefix > 32) continue;
      out.push_back({ip->value, prefix});
    }
  }
  return out;
}

std::string bestAddress(const std::vector<std::string>& candidates) {
  return bestAddress(candidates, localNetworks());
}

// Networks are scanned in their own order, with the candidates inside that loop, so the first
// matching network decides even when its address comes later among the candidates.
std::string bestAddress(const std::vector<std::string>& candidates, const std::vector<Network>& networks) {
  std::vector<std::uint32_t> v4;
  for (const auto& c : candidates)
    if (auto ip = parseIpv4(c)) v4.push_back(ip->value);

  // A network with a short mask (0.0.0.0/0) contains loopback too, which is still never chosen.
  for (const auto& net : networks)
    for (auto ip : v4)
      if (net.Contains(ip) && !isLoopback(ip)) return dotted(ip);
  // Reached only when no candidate lies on a network of this computer. The first routable
  // candidate is taken in candidate order, then any link-local one.
  for (auto ip : v4)
    if (!isLoopback(ip) && !isLinkLocal(ip)) return dotted(ip);
  for (auto ip : v4)
    if (!isLoopback(ip)) return dotted(ip);
  return "";
}

}  // namespace discovery
