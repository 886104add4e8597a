#include "platform/local_caller.h"

namespace platform {

// Windows keeps the API open to every local account, as it always has been there.
core::Result<std::uint32_t> LoopbackPeerUID(const std::string&, std::uint16_t, const std::string&, std::uint16_t) {
  return core::Fail("the owner of a local connection cannot be found on this platform");
}

bool CallerAllowed(std::uint32_t, std::string_view) { return true; }

bool LocalCallerAllowed(const std::string&, std::uint16_t, const std::string&, std::uint16_t) { return true; }

}  // namespace platform
