/*
 * Builds the interface table from getifaddrs, which reports one entry per address plus one per
 * link. The entries are merged by name into NetInterface records, with IPv4 and IPv6 addresses
 * turned into text and their masks into prefix lengths. The getifaddrs list is freed before the
 * records are ordered by the kernel index of their base name. Records with equal indexes keep the
 * order in which they were first seen.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>

#include "platform/netif.h"

namespace platform {
namespace {

// The number of leading one bits of a mask, or -1 when the ones are not contiguous.
int prefixLength(std::span<const std::uint8_t> mask) {
  int length = 0;
  bool ended = false;
  for (std::uint8_t byte : mask) {
    int ones = std::countl_one(byte);
    if (ended && byte != 0) return -1;
    if (ones < 8) {
      // Shifting out the leading ones must leave zero: 0xF0 gives 4, but 0xF4 leaves bits behind
      // and gives -1.
      if (static_cast<std::uint8_t>(byte << ones) != 0) return -1;
      ended = true;
    }
    length += ones;
  }
  return length;
}

// Callers pass only AF_INET or AF_INET6 addresses; any other family would be read as sockaddr_in6.
std::span<const std::uint8_t> bytesOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return {reinterpret_cast<const std::uint8_t*>(&in->sin_addr), sizeof in->sin_addr};
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  return {reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr), sizeof in6->sin6_addr};
}

}  // namespace

core::Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return core::Fail(core::Errorf("list interfaces: {}", std::strerror(errno)));

  // getifaddrs gives one entry per address (and one per link); gather them per interface.
  std::vector<NetInterface> out;
  std::map<std::string, std::size_t> slot;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // The first entry for a name fixes the record's flags; later entries only add addresses.
    auto [it, fresh] = slot.try_emplace(a->ifa_name, out.size());
    if (fresh) {
      out.push_back(NetInterface{.Name = a->ifa_name,
                                 .Up = (a->ifa_flags & IFF_UP) != 0,
                                 .Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0});
    }
    const sockaddr* sa = a->ifa_addr;
    // Link-level entries still create the interface record above but add no address.
    if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(sa->sa_family, bytesOf(sa).data(), text, sizeof text) == nullptr) continue;
    int prefix = -1;
    // A missing mask, or one of a different family, leaves the prefix at -1.
    if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == sa->sa_family)
      prefix = prefixLength(bytesOf(a->ifa_netmask));
    out[it->second].Addresses.push_back({.IP = text, .PrefixLength = prefix});
  }
  freeifaddrs(list);

  // An address label such as "eth0:1" belongs to the interface before the colon.
  std::vector<std::pair<unsigned, NetInterface>> indexed;
  for (auto& iface : out) {
    // Without a colon, find returns npos and substr keeps the whole name.
    std::string base = iface.Name.substr(0, iface.Name.find(':'));
    // if_nametoindex gives 0 for an unknown name, so such records sort first.
    indexed.emplace_back(if_nametoindex(base.c_str()), std::move(iface));
  }
  // stable_sort keeps "eth0" and "eth0:1" in their getifaddrs order under their shared index.
  std::stable_sort(indexed.begin(), indexed.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  out.clear();
  for (auto& [index, iface] : indexed) out.push_back(std::move(iface));
  return out;
}

}  // namespace platform
