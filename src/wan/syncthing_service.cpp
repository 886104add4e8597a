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
  if (r->killed) {
    const auto ms = timeout.count();
    return core::Fail(core::Errorf("{} {}: did not end within {}, killed", cmd.program, fmt::join(cmd.args, " "),
                                   ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms)));
  }
  if (r->term_signal != 0) return core::Fail(platform::ExitError(*r).error());
  return r->exit_code;
}

// The exit code as an error in the form ExitError gives it ("exit status 3").
core::Error exitStatusError(int code) { return core::Errorf("exit status {}", code); }

}  // namespace

core::Status ensureSyncthingServiceInstalled(const std::string& appDir, std::chrono::milliseconds timeout) {
  const auto cmds = syncthingServiceCommands(appDir);
  auto code = runServiceCommand(cmds.install, timeout);
  if (!code) return core::Fail(core::Wrapf(code.error(), "register WAN sync service: {}", code.error()));
  if (*code == 0) {
    core::Logf("info: syncthing: WAN sync service registered");
    return {};
  }
  if (*code == cmds.alreadyInstalled) return {};
  return core::Fail(core::Errorf("register WAN sync service: {}", exitStatusError(*code)));
}

void startSyncthingService(const std::string& appDir, std::chrono::milliseconds timeout) {
  const auto cmds = syncthingServiceCommands(appDir);
  auto code = runServiceCommand(cmds.start, timeout);
  if (!code) {
    core::Logf("warn: syncthing: start service: {}", code.error());
  } else if (*code != 0 && std::ranges::find(cmds.startAlsoOK, *code) == cmds.startAlsoOK.end()) {
    core::Logf("warn: syncthing: start service: {}", exitStatusError(*code));
  }
}

void restartSyncthingService(const std::string& appDir, std::chrono::milliseconds timeout) {
  const auto cmds = syncthingServiceCommands(appDir);
  auto code = runServiceCommand(cmds.stop, timeout);
  if (!code) {
    core::Logf("info: syncthing: stop service (may not have been running): {}", code.error());
  } else if (*code != 0) {
    core::Logf("info: syncthing: stop service (may not have been running): {}", exitStatusError(*code));
  }
  // Not waiting for the stopped state: the start that follows waits for the service itself.
  startSyncthingService(appDir, timeout);
}

}  // namespace wan
