// The wrapper registers the Windows service; the service control tool starts and stops it.
#include <windows.h>

#include <filesystem>

#include "wan/syncthing_config.h"

namespace wan {

namespace {

// sc.exe as the system's search path finds it; the bare name when it cannot (starting it then
// fails, and that failure is what gets logged).
std::string serviceControlTool() {
  wchar_t path[MAX_PATH] = {};
  DWORD n = ::SearchPathW(nullptr, L"sc", L".exe", MAX_PATH, path, nullptr);
  if (n == 0 || n >= MAX_PATH) return "sc";
  int len = ::WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len > 0 ? len - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, path, -1, out.data(), len, nullptr, nullptr);
  return out;
}

}  // namespace

std::string syncthingWrapperPath(const std::string& appDir) {
  return (std::filesystem::path(appDir) / "corvane-auto-backup-syncthing-service.exe").string();
}

SyncthingServiceCommands syncthingServiceCommands(const std::string& appDir) {
  const std::string sc = serviceControlTool();
  const std::string name(kSyncthingServiceName);
  return SyncthingServiceCommands{
      .install = {syncthingWrapperPath(appDir), {"install"}},
      .alreadyInstalled = 1073,  // ERROR_SERVICE_EXISTS
      .start = {sc, {"start", name}},
      .startAlsoOK = {1056, 1},  // ERROR_SERVICE_ALREADY_RUNNING, and sc's own 1
      .stop = {sc, {"stop", name}},
  };
}

}  // namespace wan
