/*
 * Reads the host name through gethostname.
 */
#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "platform/hostname.h"

namespace platform {

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less leaves a final zero even if the name is truncated.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return std::string(name, ::strnlen(name, sizeof name));
}

}  // namespace platform
