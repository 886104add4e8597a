// Start-up bookkeeping that runs before any background work exists.
#pragma once

#include <string_view>

#include "config/config.h"
#include "core/error.h"

namespace startup {

// Records the build version as the installed version, unless the build is "dev" or the value is
// already there. Returns the save's result (success when nothing needed saving).
core::Status RecordInstallerVersion(config::Config& cfg, std::string_view buildVersion);

}  // namespace startup
