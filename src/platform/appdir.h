// Where the program is installed when no install directory is given.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The default install directory of this platform.
std::string defaultAppDir();

// The Windows rule: ProgramFiles + "\CorvaneAutoBackup", or "C:\Program Files\CorvaneAutoBackup"
// when ProgramFiles is empty. Portable so that it is tested everywhere.
std::string WindowsAppDir(std::string_view programFiles);

}  // namespace platform
