/*
 * Turns an upgrade plan into the texts that carry it out: a POSIX shell script, a Windows batch
 * file, and the PowerShell arguments that start that batch. Each path is quoted for the
 * interpreter that reads it, because the same path can pass through sh, cmd and PowerShell
 * quoting.
 */
#include <fmt/format.h>

#include "platform/upgrade_swap.h"

namespace platform {
namespace {

// `s` with every `c` written twice: how a batch line keeps '%' literal inside double quotes, and
// how PowerShell keeps a quote inside a single-quoted string.
std::string doubled(std::string_view s, char c) {
  std::string out;
  for (char x : s) {
    out += x;
    if (x == c) out += c;
  }
  return out;
}

}  // namespace

// Each quote closes the quoted run, adds an escaped quote and reopens, so it's becomes 'it'\''s',
// and an empty string becomes ''.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string SwapScript(const SwapPlan& plan) {
  const std::string tool = ShellQuote(plan.ServiceTool);
  const std::string staged = ShellQuote(plan.Target + ".new");
  const std::string target = ShellQuote(plan.Target);
  // The chain's trailing || removes the staged copy if cp, chmod or mv fails, and the service is
  // started again either way.
  return fmt::format(
      "#!/bin/sh\n"
      "# Puts a downloaded build of corvane-auto-backup in place while its service is stopped.\n"
      "exec >/dev/null 2>&1\n"
      "sleep 3\n"
      "{0} stop {1}\n"
      "sleep 4\n"
      "cp -f -- {2} {3} && chmod 0755 -- {3} && mv -f -- {3} {4} || rm -f -- {3}\n"
      "{0} start {1}\n"
      "rm -f -- \"$0\"\n",
      tool, kServiceName, ShellQuote(plan.Downloaded), staged, target);
}

std::string SwapBat(std::string_view downloaded, std::string_view target) {
  // In batch, %~f0 expands to the batch file's own full path, so the last line deletes the script
  // itself.
  return fmt::format(
      "@echo off\r\n"
      "ping 127.0.0.1 -n 4 >nul\r\n"
      "sc stop {0} >nul 2>&1\r\n"
      "ping 127.0.0.1 -n 5 >nul\r\n"
      "copy /Y \"{1}\" \"{2}\" >nul\r\n"
      "sc start {0} >nul 2>&1\r\n"
      "del \"%~f0\"\r\n",
      kServiceName, doubled(downloaded, '%'), doubled(target, '%'));
}

std::vector<std::string> SwapBatLaunchArgs(std::string_view batPath) {
  // The {{ and }} are fmt escapes for the literal braces of the PowerShell hashtable; the path's
  // single quotes are doubled because it sits inside a single-quoted string.
  return {"-WindowStyle", "Hidden", "-NonInteractive", "-Command",
          fmt::format("Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments "
                      "@{{CommandLine='cmd.exe /c \"{}\"'}}",
                      doubled(batPath, '\''))};
}

}  // namespace platform
