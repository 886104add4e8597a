#include <algorithm>

#include <fmt/ranges.h>

#include "core/log.h"
#include "wan/syncthing_config.h"

namespace wan {

namespace {

// Runs one service command to its end and gives its exit code. Not starting at all, ending by a
// signal, or not ending within `timeout` (the command is then killed) are errors.
core::Result<int> runServiceCommand(const platform::Command& cmd, std::chrono::milliseconds timeout) {
  auto ctx = core::Context::Background().WithTimeout(timeout);
  auto r = platform::RunProcess(ctx, cmd);
  if (!r) return core::Fail(r.error());
  if (r->Killed) {
    const auto ms = timeout.count();
    return core::Fail(core::Errorf("{} {}: did not end within {}, killed", cmd.Program, fmt::join(cmd.Args, " "),
                                   ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms)));
  }
  if (r->TermSignal != 0) return core::Fail(platform::ExitError(*r).error());
  return r->ExitCode;
}

// The exit code as an error in the form ExitError gives it ("exit status 3").
core::Error exitStatusError(int code) { return core::Errorf("exit status {}", code); }

}  // namespace

core::Status ensureSyncthingServiceInstalled(const std::string& appDir, std::chrono::milliseconds timeout) {
  const auto cmds = ServiceCommands(appDir);
  auto code = runServiceCommand(cmds.Install, timeout);
  if (!code) return core::Fail(core::Wrapf(code.error(), "register WAN sync service: {}", code.error()));
  if (*code == 0) {
    core::Logf("info: syncthing: WAN sync service registered");
    return {};
  }
  if (*code == cmds.AlreadyInstalled) return {};
  return core::Fail(core::Errorf("register WAN sync service: {}", exitStatusError(*code)));
}

void startSyncthingService(const std::string& appDir, std::chrono::milliseconds timeout) {
  const auto cmds = ServiceCommands(appDir);
  auto code = runServiceCommand(cmds.Start, timeout);
  if (!code) {
    core::Logf("warn: syncthing: start service: {}", code.error());
  } else if (*code != 0 && std::ranges::find(cmds.StartAlsoOK, *code) == cmds.StartAlsoOK.end()) {
    core::Logf("warn: syncthing: start service: {}", exitStatusError(*code));
  }
}

void restartSyncthingService(const std::string& appDir, std::chrono::milliseconds timeout) {
  const auto cmds = ServiceCommands(appDir);
  auto code = runServiceCommand(cmds.Stop, timeout);
  if (!code) {
    core::Logf("info: syncthing: stop service (may not have been running): {}", code.error());
  } else if (*code != 0) {
    core::Logf("info: syncthing: stop service (may not have been running): {}", exitStatusError(*code));
  }
  // Not waiting for the stopped state: the start that follows waits for the service itself.
  startSyncthingService(appDir, timeout);
}

}  // namespace wan
