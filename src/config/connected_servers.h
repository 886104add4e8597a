// The LAN servers the user has connected to, kept in connected-servers.json in the install
// directory. The file is read and written whole on every call, with no cache; one process-wide
// lock serialises every operation on it, so all functions are safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace config {

inline constexpr std::string_view kConnectedServersFileName = "connected-servers.json";

struct ConnectedServer {
  std::string DeviceID;  // the record's key, compared byte for byte
  std::string Name;
  std::string Host;
  int Port = 0;
  std::string ConnectedAt;  // RFC 3339, UTC

  bool operator==(const ConnectedServer&) const = default;
};

// A device id fit to store and to put in a path or request: 1 to 128 bytes, no "/" or "\\", no
// control character. Ids come from peers (DNS-SD, the console) and from requests.
bool ValidDeviceID(std::string_view id);

core::OrderedJson ToJSON(const ConnectedServer& s);
core::Status Decode(const core::Json& j, ConnectedServer& s);

// The list; empty when there is no file, or when the file did not decode and was set aside.
core::Result<std::vector<ConnectedServer>> LoadConnectedServers(const std::string& appDir);

// Replaces the entry with the same device id in place, or appends a new one.
core::Status AddConnectedServer(const std::string& appDir, std::string_view deviceID,
                                std::string_view name, std::string_view host, int port,
                                std::string_view connectedAt);

// Sets a server's address. Writes nothing when the device id is unknown or the address is the
// one stored; a missing or undecodable file is an error.
core::Status UpdateConnectedServerAddress(const std::string& appDir, std::string_view deviceID,
                                          std::string_view host, int port);

// Removes every entry with the device id and always rewrites the file.
core::Status RemoveConnectedServer(const std::string& appDir, std::string_view deviceID);

}  // namespace config
