// The computer's own name, as the console shows it among the organisation's machines.
#pragma once

#include <string>

namespace platform {

// The host name; "" when it cannot be read.
std::string HostName();

}  // namespace platform
