// Who is calling the local API: the account that owns the client's end of a loopback TCP
// connection, and whether that account may use the program. The daemon may run with more rights
// than its callers, so only root, the daemon's own account and members of one group may act
// through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace platform {

// The group whose members may use the program besides root and the daemon's own account.
inline constexpr std::string_view kUsersGroup = "corvane-backup";

// The user id that owns the client socket of the loopback connection client -> server
// (numeric addresses, ports in host order). Linux asks the kernel's socket diagnostics; where
// the platform cannot tell, the error says so.
core::Result<std::uint32_t> LoopbackPeerUID(const std::string& clientAddr, std::uint16_t clientPort,
                                            const std::string& serverAddr, std::uint16_t serverPort);

// Root, this process's effective uid, or a member of `group` (primary or supplementary).
bool CallerAllowed(std::uint32_t uid, std::string_view group = kUsersGroup);

// Whether the account behind this loopback connection may use the program: on Linux the owner
// of the client socket must pass CallerAllowed (an owner that cannot be found does not); other
// platforms allow every local account.
bool LocalCallerAllowed(const std::string& clientAddr, std::uint16_t clientPort, const std::string& serverAddr,
                        std::uint16_t serverPort);

}  // namespace platform
