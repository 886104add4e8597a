// Finding the LAN backup servers: a few seconds of DNS-SD browsing for "_corvane._tcp.local.",
// giving one record per announced server with the IPv4 address this computer should reach it by.
// Every call of Discover has its own browse and tables, so any number may run at once from any
// threads; the records are plain values.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "discovery/address.h"
#include "discovery/browser.h"
#include "platform/firewall.h"
#include "platform/netif.h"

namespace discovery {

inline constexpr std::string_view kServiceType = "_corvane._tcp";
inline constexpr std::string_view kServiceDomain = "local";
inline constexpr std::chrono::seconds kDefaultBrowseDuration{3};

// A server found on the LAN (not the console's record of a server).
struct Server {
  std::string Name;      // TXT "name", or the instance name when that is empty
  std::string Host;      // host name from the service record
  std::string IP;        // chosen by bestAddress; empty when no IPv4 address is usable
  int Port = 0;          // the server's HTTP port
  std::string Version;   // TXT "version"
  std::string DeviceID;  // TXT "device_id": the server's identity

  bool operator==(const Server&) const = default;
};

// Keys name, host, ip, port, version, device_id, in that order.
core::OrderedJson ToJSON(const Server& s);
core::OrderedJson ToJSON(const std::vector<Server>& list);  // [] when empty

// Browses for `duration` (kDefaultBrowseDuration when below 1 ns) or until `ctx` ends, and returns
// the servers announced and not withdrawn, sorted by name in byte order. An error only when the
// browse itself fails before its time is up (avahi-daemon not running, for one).
core::Result<std::vector<Server>> Discover(const core::Context& ctx, std::chrono::nanoseconds duration);

// The same with the browser and the interface table given, for tests.
core::Result<std::vector<Server>> Discover(const core::Context& ctx, std::chrono::nanoseconds duration,
                                           Browser& browser, const platform::InterfaceLister& interfaces);

// Start-up's firewall step belongs to discovery; the platform layer knows what it takes.
using platform::EnsureDiscoveryFirewall;

}  // namespace discovery
