// The computer's network interfaces with their addresses, as the operating system reports them.
// Discovery reads them to prefer a server address on one of this computer's own networks; tests
// hand discovery tables of their own instead. ListInterfaces keeps no state and may be called
// from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace platform {

// One address of an interface.
struct InterfaceAddress {
  std::string IP;         // text form: "192.168.1.5", "fe80::1", "::ffff:10.0.0.5"
  int PrefixLength = -1;  // length of the network mask; -1 when there is no usable mask

  bool operator==(const InterfaceAddress&) const = default;
};

struct NetInterface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<InterfaceAddress> Addresses;

  bool operator==(const NetInterface&) const = default;
};

// Every interface, in the system's interface order (by index).
core::Result<std::vector<NetInterface>> ListInterfaces();

// Where discovery takes the interface table from; ListInterfaces unless a test says otherwise.
using InterfaceLister = std::function<core::Result<std::vector<NetInterface>>()>;

}  // namespace platform
