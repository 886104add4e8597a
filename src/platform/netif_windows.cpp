/*
 * Reads the adapter table from GetAdaptersAddresses, skipping anycast, multicast and DNS server
 * entries. Each adapter becomes one NetInterface with its unicast addresses and on-link prefix
 * lengths, and the adapters are then ordered by interface index.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/netif.h"
#include "platform/utf16_windows.h"

namespace platform {

core::Result<std::vector<NetInterface>> ListInterfaces() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // This is only the starting size. Each overflow stores the needed size in size, and the next try
  // resizes the buffer to it.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The table can grow between the size query and the read; a few tries settle it.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // A system with no adapters gives an empty table, not an error.
  if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
  // Four overflows in a row also end here, with the overflow code as the error.
  if (rc != NO_ERROR) return core::Fail(core::Errorf("list interfaces: GetAdaptersAddresses error {}", rc));

  // Adapters come in binding order; the contract is index order. An adapter without IPv4 has
  // IfIndex 0 and is known by its IPv6 index.
  std::vector<std::pair<ULONG, NetInterface>> indexed;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    // FriendlyName is a wide string that Narrow converts; a null name becomes empty.
    NetInterface iface{.Name = a->FriendlyName != nullptr ? Narrow(a->FriendlyName) : std::string(),
                       .Up = a->OperStatus == IfOperStatusUp,
                       .Loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK};
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = nullptr;
      if (sa->sa_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
      else if (sa->sa_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
      else continue;
      if (inet_ntop(sa->sa_family, raw, text, sizeof text) == nullptr) continue;
      // OnLinkPrefixLength is an unsigned byte, so the prefix here is never -1.
      iface.Addresses.push_back({.IP = text, .PrefixLength = static_cast<int>(u->OnLinkPrefixLength)});
    }
    indexed.emplace_back(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex, std::move(iface));
  }
  // The sort is stable, so adapters with the same index keep their binding order.
  std::stable_sort(indexed.begin(), indexed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<NetInterface> out;
  out.reserve(indexed.size());
  for (auto& [index, iface] : indexed) out.push_back(std::move(iface));
  return out;
}

}  // namespace platform
