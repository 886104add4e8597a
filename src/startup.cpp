/*
 * Writes the build version into the config only when it differs and the build is not "dev", saving
 * after releasing the config's lock.
 */
#include "startup.h"

#include <mutex>

namespace startup {

core::Status RecordInstallerVersion(config::Config& cfg, std::string_view buildVersion) {
  if (buildVersion == "dev") return {};
  {
    std::unique_lock lk(cfg);
    if (cfg.InstallerVersion == buildVersion) return {};
    cfg.InstallerVersion = std::string(buildVersion);
  }
  return cfg.Save();
}

}  // namespace startup
