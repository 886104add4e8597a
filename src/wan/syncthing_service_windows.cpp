// The wrapper registers the Windows service; the service control tool starts and stops it.
#include <filesystem>

#include "platform/search_path_windows.h"
#include "platform/utf16_windows.h"
#include "wan/syncthing_config.h"

namespace wan {

// Joined as wide text: narrow paths would be read and written in the ANSI code page, not UTF-8.
std::string syncthingWrapperPath(const std::string& appDir) {
  return platform::Narrow(
      (std::filesystem::path(platform::Widen(appDir)) / L"corvane-auto-backup-syncthing-service.exe").native());
}

SyncthingServiceCommands ServiceCommands(const std::string& appDir) {
  // sc.exe as the system's search path finds it; the bare name when it cannot (starting it then
  // fails, and that failure is what gets logged).
  const std::string sc = platform::SearchProgram("sc").value_or("sc");
  const std::string name(kSyncthingServiceName);
  return SyncthingServiceCommands{
      .Install = {syncthingWrapperPath(appDir), {"install"}},
      .AlreadyInstalled = 1073,  // ERROR_SERVICE_EXISTS
      .Start = {sc, {"start", name}},
      .StartAlsoOK = {1056, 1},  // ERROR_SERVICE_ALREADY_RUNNING, and sc's own 1
      .Stop = {sc, {"stop", name}},
  };
}

}  // namespace wan
