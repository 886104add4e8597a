// Putting a downloaded build in place of the installed executable. The daemon cannot replace
// itself while its service runs, so it writes a small script that waits, stops the service,
// copies the build over the executable, starts the service again and deletes itself, and starts
// that script where the service manager will not end it together with the daemon: on Linux a
// shell script run by systemd-run (or, without systemd, in a session of its own), on Windows a
// batch file created through WMI. The texts come from pure functions, so that every build's tests
// cover the Windows batch as well. Nothing here keeps state; any thread may call it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace platform {

// The daemon's own service.
inline constexpr std::string_view kServiceName = "CorvaneAutoBackup";

// The daemon's executable file name in the install directory.
std::string_view DaemonExecutableName();

struct SwapPlan {
  std::string Downloaded;  // the build to install, already verified
  std::string Target;      // the installed executable it replaces
  std::string TempDir;     // where the script is written
  // Linux: the program that stops and starts the service ("systemctl"); tests give a stand-in.
  std::string ServiceTool = "systemctl";
};

// Writes the script into the temporary directory and starts it, without waiting for it. A script
// that cannot be written: "write swap script: <reason>" (Windows: "write swap bat: <reason>"),
// and nothing is started.
core::Status LaunchSwap(const SwapPlan& plan);

// The hook of the restart request. The restart after an upgrade is the script's business, so on
// both platforms this does nothing and succeeds.
core::Status triggerDeviceAdminRestart();

// --- the texts ---------------------------------------------------------------------------------

inline constexpr std::string_view kSwapScriptName = "corvane-auto-backup-swap.sh";
inline constexpr std::string_view kSwapBatName = "corvane-auto-backup-swap.bat";

// `s` as one word for the POSIX shell, in single quotes.
std::string ShellQuote(std::string_view s);

// The Linux script. The build is copied beside the executable and renamed over it, so the
// executable is never half written and can be replaced even while the old one still runs.
std::string SwapScript(const SwapPlan& plan);

// The Windows batch: seven lines ended by CR LF; line five copies `downloaded` onto `target`.
std::string SwapBat(std::string_view downloaded, std::string_view target);

// The five arguments after "powershell" that have WMI start `cmd.exe /c "<batPath>"`.
std::vector<std::string> SwapBatLaunchArgs(std::string_view batPath);

}  // namespace platform
