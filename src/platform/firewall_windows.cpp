#include <string>
#include <vector>

#include "platform/firewall.h"
#include "platform/process.h"
#include "platform/search_path_windows.h"

namespace platform {
namespace {

// Starts the program found through the system search path, with no window, output discarded and
// the service's environment and working directory (RunProcess does all that), and waits for it
// without a time-out.
core::Status run(const std::string& program, const std::vector<std::string>& args) {
  auto path = SearchProgram(program);
  if (!path) return core::Fail(core::Errorf("exec: \"{}\": executable file not found in %PATH%", program));
  auto done = RunProcess(core::Context::Background(), Command{.Program = *path, .Args = args});
  if (!done) return core::Fail(done.error());
  return ExitError(*done);
}

}  // namespace

void EnsureDiscoveryFirewall() { EnsureNetshFirewallRule(run); }

}  // namespace platform
