#include <cstdlib>

#include "platform/appdir.h"
#include "platform/utf16_windows.h"

namespace platform {

// The wide variable: the narrow one comes in the ANSI code page, and the program's paths are UTF-8.
std::string defaultAppDir() {
  const wchar_t* pf = ::_wgetenv(L"ProgramFiles");
  return WindowsAppDir(pf != nullptr ? Narrow(pf) : "");
}

}  // namespace platform
