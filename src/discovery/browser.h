// The DNS-SD browser that discovery listens to: it reports service instances as they are
// announced ("added") and withdrawn ("removed"); the real one talks to avahi-daemon, tests feed
// events of their own. A Browser keeps no state between calls, so several browses may run at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace discovery {

// One service instance as announced.
struct ServiceEntry {
  std::string Instance;                                   // the service instance name
  std::string Host;                                       // the host name its service record names
  int Port = 0;
  std::vector<std::string> Addresses;                     // IPv4 and IPv6, text form
  std::vector<std::pair<std::string, std::string>> TXT;   // key/value pairs, in record order
};

class Browser {
 public:
  struct Handlers {
    std::function<void(const ServiceEntry&)> Added;
    std::function<void(const ServiceEntry&)> Removed;
  };

  virtual ~Browser() = default;

  // Browses `type` in `domain` until `ctx` ends and returns the context's error, or returns earlier
  // with an error of its own. An instance may be "added" several times as more of it is learnt
  // (each time with what that answer carried); "removed" comes once it is gone everywhere.
  // Handlers run one at a time, and never after Browse has returned.
  virtual core::Status Browse(const core::Context& ctx, std::string_view type, std::string_view domain,
                              const Handlers& handlers) = 0;
};

// The browser over avahi-daemon. Browse fails at once when avahi-daemon (or the system bus) is not
// running.
std::unique_ptr<Browser> NewAvahiBrowser();

}  // namespace discovery
