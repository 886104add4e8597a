#include <windows.h>

#include <string>
#include <vector>

#include "platform/firewall.h"
#include "platform/process.h"

namespace platform {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// Starts the program found through the system search path, with no window, output discarded and
// the service's environment and working directory (RunProcess does all that), and waits for it
// without a time-out.
core::Status run(const std::string& program, const std::vector<std::string>& args) {
  wchar_t path[MAX_PATH] = {};
  DWORD n = ::SearchPathW(nullptr, widen(program).c_str(), L".exe", MAX_PATH, path, nullptr);
  if (n == 0 || n >= MAX_PATH)
    return core::Fail(core::Errorf("exec: \"{}\": executable file not found in %PATH%", program));
  auto done = RunProcess(core::Context::Background(), ProcessSpec{.program = narrow(path), .args = args});
  if (!done) return core::Fail(done.error());
  return ExitError(*done);
}

}  // namespace

void EnsureDiscoveryFirewall() { ensureNetshFirewallRule(run); }

}  // namespace platform
