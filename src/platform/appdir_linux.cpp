/*
 * Gives Linux a fixed install directory under /opt, whatever the environment.
 */
#include "platform/appdir.h"

namespace platform {

std::string defaultAppDir() { return "/opt/CorvaneAutoBackup"; }

}  // namespace platform
