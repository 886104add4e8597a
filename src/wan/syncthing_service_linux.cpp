// The wrapper of packaging/linux does all three: a systemd unit where systemd runs, otherwise a
// background process. Exit statuses are 8 bits here, so the Windows codes come as their last two
// digits: 73 for "already registered" (1073), 56 for "already running" (1056).
#include <filesystem>

#include "wan/syncthing_config.h"

namespace wan {

std::string syncthingWrapperPath(const std::string& appDir) {
  return (std::filesystem::path(appDir) / "corvane-auto-backup-syncthing-service").string();
}

SyncthingServiceCommands ServiceCommands(const std::string& appDir) {
  const std::string wrapper = syncthingWrapperPath(appDir);
  return SyncthingServiceCommands{
      .Install = {wrapper, {"install"}},
      .AlreadyInstalled = 73,
      .Start = {wrapper, {"start"}},
      .StartAlsoOK = {1, 56},
      .Stop = {wrapper, {"stop"}},
  };
}

}  // namespace wan
