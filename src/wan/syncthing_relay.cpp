/*
 * Points the local Syncthing's listen addresses at the configured relay. Without a relay URL it
 * returns silently, and without an API key it logs an info line and returns. A failed change is
 * logged as a warning, and no outcome is returned.
 */
#include <mutex>

#include "core/log.h"
#include "syncthing/client.h"
#include "wan/syncthing_config.h"

namespace wan {

void EnsureSyncthingRelay(config::Config& cfg, std::chrono::milliseconds timeout) {
  const std::string& appDir = cfg.AppDir;
  const std::string relayURL = cfg.Get(&config::Config::SyncthingRelayURL);
  if (relayURL.empty()) return;
  const std::string key = SyncthingAPIKey(appDir);
  if (key.empty()) {
    core::Logf("info: syncthing-relay: WAN sync not provisioned yet — skipping");
    return;
  }
  // One deadline covers every request of this step.
  auto ctx = core::Context::Background().WithTimeout(timeout);
  auto client = syncthing::Client::New(syncthing::kLocalBaseURL, key);
  if (auto s = syncthing::EnsureListenAddresses(ctx, client, relayURL); !s) {
    core::Logf("warn: syncthing-relay: could not configure relay: {}", s.error());
  }
}

}  // namespace wan
