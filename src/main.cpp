// corvane-auto-backup: keeps chosen folders backed up to the organisation's servers and serves
// the local web application that drives it.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "api/api.h"
#include "api/server.h"
#include "cloud/session.h"
#include "cli.h"
#include "config/atomic.h"
#include "config/config.h"
#include "core/log.h"
#include "discovery/discovery.h"
#include "core/json.h"
#include "lan/copy_options.h"
#include "lan/sync_engine.h"
#include "platform/appdir.h"
#include "platform/local_caller.h"
#include "startup.h"
#include "version.h"
#include "wan/syncthing_config.h"
#include "wan/wan_sync.h"

namespace {

// The limit for the next copy. One that does not check out (the file edited by hand) is left
// out with a warning rather than failing every copy.
std::string bandwidthLimit(const config::Config& cfg) {
  std::string limit = cfg.Get(&config::Config::LANBandwidthLimit);
  if (auto s = lan::ValidateBandwidthLimit(limit); !s) {
    core::Logf("warn: SyncEngine: ignoring the LAN bandwidth limit {}: {}", core::Quote(limit), s.error());
    return {};
  }
  return limit;
}

// The LAN engine's outside world: the session's fresh token, the server's authorization, rclone at
// `rclonePath` with the bandwidth limit of the moment, and a DNS-SD browse.
lan::SyncOps realSyncOps(std::shared_ptr<config::Config> cfg, std::string rclonePath) {
  lan::SyncOps ops;
  ops.FreshAccessToken = [cfg](const core::Context& ctx) { return cloud::FreshAccessToken(ctx, *cfg); };
  ops.Authorize = lan::authorizeSync;
  ops.Copy = [cfg, rclonePath](const core::Context& ctx, const config::Folder& f, const std::string& host,
                               const lan::syncAuthorizeResponse& auth,
                               const std::function<void(const lan::CopyStats&)>& onStats) {
    return lan::runRcloneCopy(rclonePath, ctx, f, host, auth, lan::CopyOptions{bandwidthLimit(*cfg), onStats});
  };
  ops.Discover = [](const core::Context& ctx) -> core::Result<std::vector<lan::SeenServer>> {
    auto found = discovery::Discover(ctx, discovery::kDefaultBrowseDuration);
    if (!found) return std::unexpected(found.error());
    std::vector<lan::SeenServer> out;
    for (const auto& s : *found) out.push_back({s.DeviceID, s.IP, s.Port});
    return out;
  };
  return ops;
}

int runServe(const cli::ServeOptions& opts) {
  // A crash in the middle of an atomic write leaves its temporary file (perhaps with tokens).
  config::RemoveLeftoverTempFiles(opts.AppDir);
  auto loaded = config::Load(opts.AppDir);
  if (!loaded) {
    core::Logf("failed to load config: {}", loaded.error());
    return 1;
  }
  std::shared_ptr<config::Config> cfg = *loaded;

  if (opts.Port != 0) {
    std::unique_lock lk(*cfg);
    cfg->Port = static_cast<int>(opts.Port);
  }
  if (auto s = startup::RecordInstallerVersion(*cfg, kBuildVersion); !s)
    core::Logf("warn: failed to save installer version: {}", s.error());
  if (auto s = cfg->EnsureMachineFingerprint(); !s)
    core::Logf("warn: failed to set machine fingerprint: {}", s.error());

  // Background work of the other subsystems starts here, in order: the discovery firewall rule,
  // the WAN sync service's provisioning, the LAN sync engine's loops and the WAN backup loop.
  // The firewall step runs at most once and nothing waits for it; its thread lives as long as
  // this function, which never returns.
  std::jthread firewall;
  try {
    firewall = std::jthread(discovery::EnsureDiscoveryFirewall);
  } catch (const std::system_error& e) {
    core::Logf("warn: discovery: could not start the firewall task: {}", e.what());
  }

  // The WAN sync service's provisioning, once per start; nothing waits for it. Its thread lives
  // as long as this function, which never returns.
  std::jthread provisioning;
  try {
    provisioning = std::jthread([cfg, appDir = opts.AppDir] {
      if (auto s = wan::WriteSyncthingConfig(appDir); !s) {
        core::Logf("warn: failed to provision WAN sync service: {}", s.error());
        return;
      }
      wan::EnsureSyncthingRelay(*cfg);
    });
  } catch (const std::system_error& e) {
    core::Logf("warn: syncthing: could not start the provisioning task: {}", e.what());
  }

  // The LAN sync engine: stale "syncing" records from an earlier run first, then one loop per
  // folder with a destination on a connected server.
  auto engine = std::make_unique<lan::SyncEngine>(cfg, opts.AppDir, realSyncOps(cfg, lan::RcloneBinaryPath(opts.AppDir)));
  engine->ClearStaleSyncing();
  engine->Reconcile();

  // The WAN backup loop: its first pass runs at once, on its own thread.
  auto wanSync = wan::NewWANSync(cfg);
  wanSync->Start();

  api::Deps deps{.Cfg = cfg, .Version = std::string(kBuildVersion), .Sync = engine.get(), .WAN = wanSync.get()};
  deps.UpgradeSettings = upgrade::SettingsFromEnvironment();
  auto router = api::NewRouter(deps);

  int port;
  {
    std::shared_lock lk(*cfg);
    port = cfg->Port;
  }
  std::string addr = "127.0.0.1:" + std::to_string(port);
  core::Logf("corvane-auto-backup {} listening on http://{}", kBuildVersion, addr);

  api::HttpServer server(*router);
  server.SetCallerCheck([](const api::Peer& p) {
    return platform::LocalCallerAllowed(p.RemoteAddr, p.RemotePort, p.LocalAddr, p.LocalPort);
  });
  auto status = server.Bind("127.0.0.1", port);
  if (status) status = server.Serve();
  core::Logf("server error: {}", status ? core::Error("server stopped") : status.error());
  // Background loops are not stopped first: the process ends here.
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // glibc gives each thread that allocates an arena of its own, up to eight per core. The
  // daemon's threads mostly wait, so those arenas hold memory that two shared ones reuse: about
  // 2 MiB less at rest, and less left behind after a burst of requests.
  mallopt(M_ARENA_MAX, 2);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string defaultDir = platform::defaultAppDir();
  cli::Parsed parsed = cli::Parse(args, defaultDir);
  switch (parsed.Action) {
    case cli::Action::Version:
      std::printf("corvane-auto-backup version: %s\n", std::string(kBuildVersion).c_str());
      return 0;
    case cli::Action::Exit:
      std::fputs(parsed.StderrText.c_str(), stderr);
      return parsed.ExitStatus;
    case cli::Action::Serve:
      break;
  }
  return runServe(parsed.Serve);
}
