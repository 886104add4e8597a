#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "platform/private_file.h"
#include "platform/process.h"
#include "platform/upgrade_swap.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The service manager stops the whole control group of the daemon's service, so the script runs
// as a transient unit of its own where systemd can start one; otherwise a new session keeps it
// out of the daemon's process group and terminal.
Command launcher(const std::string& script) {
  std::error_code ec;
  if (::geteuid() == 0 && fs::is_directory("/run/systemd/system", ec))
    return {"/usr/bin/systemd-run",
            {"--quiet", "--collect", "--description=Corvane Auto Backup upgrade", "/bin/sh", script}};
  return {"/usr/bin/setsid", {"--fork", "/bin/sh", script}};
}

core::Status writeScript(const fs::path& path, const std::string& text) {
  auto f = PrivateFile::Create(path, fs::perms::owner_all);
  if (!f) return core::Fail(f.error());
  if (auto s = f->Write(text); !s) return s;
  return f->Close();
}

}  // namespace

std::string_view DaemonExecutableName() { return "corvane-auto-backup"; }

core::Status LaunchSwap(const SwapPlan& plan) {
  fs::path script = fs::path(plan.TempDir) / kSwapScriptName;
  if (auto s = writeScript(script, SwapScript(plan)); !s) {
    std::error_code ec;
    fs::remove(script, ec);  // best effort: a half-written script must not be left to run later
    return core::Fail(core::Wrapf(s.error(), "write swap script: {}", s.error()));
  }
  Command cmd = launcher(script.string());
  core::Logf("info: upgrade: launching device-admin swap script via {}: {}", fs::path(cmd.Program).filename().string(),
             script.string());
  // Both launchers return as soon as the script has been started.
  auto r = RunProcess(core::Context::Background().WithTimeout(std::chrono::seconds(30)), cmd);
  core::Status s = r ? ExitError(*r) : core::Status(std::unexpected(r.error()));
  if (!s) {
    std::error_code ec;
    fs::remove(script, ec);  // nothing will run it
    std::string detail = r && !r->StderrText.empty() ? ": " + r->StderrText : "";
    return core::Fail(core::Wrapf(s.error(), "{}: {}{}", cmd.Program, s.error(), detail));
  }
  return {};
}

core::Status triggerDeviceAdminRestart() { return {}; }

}  // namespace platform
