#include <cstdlib>

#include "platform/appdir.h"

namespace platform {

std::string defaultAppDir() {
  const char* pf = std::getenv("ProgramFiles");
  return WindowsAppDir(pf != nullptr ? pf : "");
}

}  // namespace platform
