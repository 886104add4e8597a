// Builds the local HTTP API: everything the endpoint handlers need, and the route table.
#pragma once

#include <memory>
#include <string>

#include "api/router.h"
#include "config/config.h"
#include "core/http_client.h"
#include "discovery/discovery.h"
#include "upgrade/upgrade.h"

namespace lan {
class SyncEngine;
}
namespace wan {
class WANSync;
}

namespace api {

// A public address that answers 204 whenever the internet is reachable.
inline constexpr std::string_view kConnectivityCheckURL = "http://connectivitycheck.gstatic.com/generate_204";

// What the handlers are given. It must outlive the Router built from it.
struct Deps {
  std::shared_ptr<config::Config> Cfg;
  std::string Version;
  std::string InternetCheckURL = std::string(kConnectivityCheckURL);
  // Told after every folder change; may be null where no folder is copied (tests).
  lan::SyncEngine* Sync = nullptr;
  // Registers this computer, lists its WAN backups and is woken after a change; without it
  // (tests) the backup routes are left out.
  wan::WANSync* WAN = nullptr;
  // The clock that sign-in states expire by; tests give their own.
  std::function<std::chrono::steady_clock::time_point()> SteadyNow = [] { return std::chrono::steady_clock::now(); };
  // The LAN browse of a scan; tests give their own.
  std::function<core::Result<std::vector<discovery::Server>>(const core::Context&, std::chrono::nanoseconds)> Discover =
      [](const core::Context& ctx, std::chrono::nanoseconds d) { return discovery::Discover(ctx, d); };
  // Where the upgrade puts its files, which service tool the swap uses, how long a download may stall.
  upgrade::Settings UpgradeSettings;
};

std::unique_ptr<Router> NewRouter(const Deps& deps);

// Each group of endpoints adds its own routes.
void RegisterStatusRoutes(Router& r, const Deps& deps);
void RegisterFolderRoutes(Router& r, const Deps& deps);
void RegisterServerRoutes(Router& r, const Deps& deps);
void RegisterAuthRoutes(Router& r, const Deps& deps);
void RegisterUpgradeRoutes(Router& r, const Deps& deps);
void RegisterWANRoutes(Router& r, const Deps& deps);
void RegisterSettingsRoutes(Router& r, const Deps& deps);

}  // namespace api
