/*
 * Joins ProgramFiles with the product folder, falling back to the C: default when ProgramFiles is
 * empty.
 */
#include "platform/appdir.h"

namespace platform {

std::string WindowsAppDir(std::string_view programFiles) {
  if (programFiles.empty()) return "C:\\Program Files\\CorvaneAutoBackup";
  return std::string(programFiles) + "\\CorvaneAutoBackup";
}

}  // namespace platform
