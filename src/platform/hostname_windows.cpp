#include <windows.h>

#include "platform/hostname.h"
#include "platform/utf16_windows.h"

namespace platform {

// The DNS host name, as the wide function gives it (the narrow one uses the ANSI code page).
std::string HostName() {
  wchar_t name[256] = {};
  DWORD size = sizeof name / sizeof name[0];
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) return "";
  return Narrow(std::wstring_view(name, size));
}

}  // namespace platform
