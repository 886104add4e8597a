#include "platform/firewall.h"

namespace platform {

// Linux firewalls are not ours to change, and an open 5353 is the distribution's business.
void EnsureDiscoveryFirewall() {}

}  // namespace platform
