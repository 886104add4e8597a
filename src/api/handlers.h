// Pieces shared by several endpoint groups.
#pragma once

#include <string>

#include "api/api.h"
#include "config/connected_servers.h"
#include "core/error.h"

namespace api {

// The connected server with that device id, or "not connected to device \"<id>\"".
core::Result<config::ConnectedServer> resolveConnectedServer(const std::string& appDir, const std::string& deviceID);

}  // namespace api
