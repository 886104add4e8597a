#include <windows.h>

#include <chrono>
#include <filesystem>

#include "core/log.h"
#include "platform/private_file.h"
#include "platform/process.h"
#include "platform/upgrade_swap.h"
#include "platform/utf16_windows.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string powershellPath() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  fs::path sys = n > 0 && n < MAX_PATH ? fs::path(std::wstring(dir, n)) : fs::path(L"C:\\Windows\\System32");
  return Narrow((sys / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe").native());
}

}  // namespace

std::string_view DaemonExecutableName() { return "corvane-auto-backup.exe"; }

core::Status LaunchSwap(const SwapPlan& plan) {
  // Built from wide text: a narrow path would be read in the ANSI code page, not as UTF-8.
  fs::path bat = fs::path(Widen(plan.TempDir)) / Widen(kSwapBatName);
  const std::string batText = Narrow(bat.native());
  auto f = PrivateFile::Create(bat, fs::perms::owner_all);
  core::Status s = f ? f->Write(SwapBat(plan.Downloaded, plan.Target)) : core::Status(std::unexpected(f.error()));
  if (s && f) s = f->Close();
  if (!s) return core::Fail(core::Wrapf(s.error(), "write swap bat: {}", s.error()));

  core::Logf("info: upgrade: launching device-admin swap bat via WMI: {}", batText);
  // WMI creates the batch's process outside this service's job; PowerShell only asks for it, and
  // neither its exit status nor the WMI result is looked at.
  auto r = RunProcess(core::Context::Background().WithTimeout(std::chrono::seconds(60)),
                      Command{.Program = powershellPath(), .Args = SwapBatLaunchArgs(batText)});
  if (!r) return core::Fail(r.error());
  return {};
}

core::Status triggerDeviceAdminRestart() { return {}; }

}  // namespace platform
