/*
 * Keeps the list of connected LAN servers in a JSON file in the install directory. Every operation
 * takes one function-local static mutex for the whole read, change and write, then works on the
 * whole list through internal::loadRecordList and internal::saveRecordList. Add and Remove load
 * with loadRecordList, which treats a missing or undecodable file as an empty list. The address
 * update uses readRecordList instead, which reports both as errors.
 */
#include "config/connected_servers.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "config/record_list.h"
#include "core/paths.h"

namespace config {

bool ValidDeviceID(std::string_view id) {
  // The limit counts bytes, not characters, and an empty id is refused.
  if (id.empty() || id.size() > 128) return false;
  return !core::paths::HasControlChar(id) && id.find_first_of("/\\") == std::string_view::npos;
}
namespace {

// A function-local static is initialised once, safely across threads. It is one lock for the
// process, shared by every install directory.
std::mutex& connectedServersMutex() {
  static std::mutex mu;
  return mu;
}

std::filesystem::path filePath(const std::string& appDir) {
  return std::filesystem::path(appDir) / kConnectedServersFileName;
}

}  // namespace

// OrderedJson keeps insertion order, so each record's keys are written in this fixed order.
core::OrderedJson ToJSON(const ConnectedServer& s) {
  core::OrderedJson j;
  j["device_id"] = s.DeviceID;
  j["name"] = s.Name;
  j["host"] = s.Host;
  j["port"] = s.Port;
  j["connected_at"] = s.ConnectedAt;
  return j;
}

core::Status Decode(const core::Json& j, ConnectedServer& s) {
  return core::ObjectReader(j)
      .Field("device_id", s.DeviceID)
      .Field("name", s.Name)
      .Field("host", s.Host)
      .Field("port", s.Port)
      .Field("connected_at", s.ConnectedAt)
      .Done();
}

core::Result<std::vector<ConnectedServer>> LoadConnectedServers(const std::string& appDir) {
  // Loading also takes the lock, so it cannot meet a write or a setting-aside of the file under
  // way.
  std::lock_guard lk(connectedServersMutex());
  return internal::loadRecordList<ConnectedServer>(filePath(appDir));
}

core::Status AddConnectedServer(const std::string& appDir, std::string_view deviceID,
                                std::string_view name, std::string_view host, int port,
                                std::string_view connectedAt) {
  std::lock_guard lk(connectedServersMutex());
  auto list = internal::loadRecordList<ConnectedServer>(filePath(appDir));
  if (!list) return core::Fail(list.error());
  ConnectedServer entry{std::string(deviceID), std::string(name), std::string(host), port,
                        std::string(connectedAt)};
  // Only the first entry whose id matches byte for byte is replaced, so its place in the list is
  // kept.
  auto it = std::ranges::find(*list, deviceID, &ConnectedServer::DeviceID);
  if (it != list->end()) {
    *it = std::move(entry);
  } else {
    list->push_back(std::move(entry));
  }
  return internal::saveRecordList(filePath(appDir), *list);
}

core::Status UpdateConnectedServerAddress(const std::string& appDir, std::string_view deviceID,
                                          std::string_view host, int port) {
  std::lock_guard lk(connectedServersMutex());
  auto list = internal::readRecordList<ConnectedServer>(filePath(appDir));
  if (!list) return core::Fail(list.error());
  auto it = std::ranges::find(*list, deviceID, &ConnectedServer::DeviceID);
  // An unknown id or an unchanged address returns success without writing, so the file keeps its
  // bytes.
  if (it == list->end() || (it->Host == host && it->Port == port)) return {};
  it->Host = host;
  it->Port = port;
  return internal::saveRecordList(filePath(appDir), *list);
}

core::Status RemoveConnectedServer(const std::string& appDir, std::string_view deviceID) {
  std::lock_guard lk(connectedServersMutex());
  auto list = internal::loadRecordList<ConnectedServer>(filePath(appDir));
  if (!list) return core::Fail(list.error());
  // Every match goes, and the file is saved even when nothing matched, so a missing file turns
  // into "[]".
  std::erase_if(*list, [&](const ConnectedServer& s) { return s.DeviceID == deviceID; });
  return internal::saveRecordList(filePath(appDir), *list);
}

}  // namespace config
