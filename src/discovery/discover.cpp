#include <algorithm>
#include <map>

#include "discovery/discovery.h"

namespace discovery {
namespace {

// The first value of a TXT key, as DNS-SD reads repeated keys; empty when absent.
std::string txtValue(const ServiceEntry& e, std::string_view key) {
  for (const auto& [k, v] : e.TXT)
    if (k == key) return v;
  return "";
}

Server serverFrom(const ServiceEntry& e, std::string ip) {
  std::string name = txtValue(e, "name");
  return Server{.Name = name.empty() ? e.Instance : name,
                .Host = e.Host,
                .IP = std::move(ip),
                .Port = e.Port,
                .Version = txtValue(e, "version"),
                .DeviceID = txtValue(e, "device_id")};
}

}  // namespace

core::OrderedJson ToJSON(const Server& s) {
  core::OrderedJson j;
  j["name"] = s.Name;
  j["host"] = s.Host;
  j["ip"] = s.IP;
  j["port"] = s.Port;
  j["version"] = s.Version;
  j["device_id"] = s.DeviceID;
  return j;
}

core::OrderedJson ToJSON(const std::vector<Server>& list) {
  core::OrderedJson j = core::OrderedJson::array();
  for (const auto& s : list) j.push_back(ToJSON(s));
  return j;
}

core::Result<std::vector<Server>> Discover(const core::Context& ctx, std::chrono::nanoseconds duration) {
  auto browser = NewAvahiBrowser();
  return Discover(ctx, duration, *browser, platform::ListInterfaces);
}

core::Result<std::vector<Server>> Discover(const core::Context& ctx, std::chrono::nanoseconds duration,
                                           Browser& browser, const platform::InterfaceLister& interfaces) {
  if (duration < std::chrono::nanoseconds(1)) duration = kDefaultBrowseDuration;
  core::Context browseCtx = ctx.WithTimeout(std::chrono::duration_cast<core::Context::Clock::duration>(duration));

  // Keyed by instance name. The browser calls the handlers one at a time and not after Browse
  // returns, so the tables need no lock.
  std::map<std::string, std::vector<std::string>> addresses;
  std::map<std::string, Server> servers;
  Browser::Handlers handlers{
      .Added =
          [&](const ServiceEntry& e) {
            auto& collected = addresses[e.Instance];
            collected.insert(collected.end(), e.Addresses.begin(), e.Addresses.end());
            servers.insert_or_assign(e.Instance, serverFrom(e, bestAddress(collected, localNetworks(interfaces()))));
          },
      .Removed =
          [&](const ServiceEntry& e) {
            addresses.erase(e.Instance);
            servers.erase(e.Instance);
          },
  };
  auto browsed = browser.Browse(browseCtx, kServiceType, kServiceDomain, handlers);
  if (!browsed && !browseCtx.Done()) return core::Fail(browsed.error());

  std::vector<Server> out;
  out.reserve(servers.size());
  for (auto& [instance, server] : servers) out.push_back(std::move(server));
  // std::string compares its characters as unsigned bytes, which is the byte order wanted.
  std::stable_sort(out.begin(), out.end(), [](const Server& a, const Server& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace discovery
