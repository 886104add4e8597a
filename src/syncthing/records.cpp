/*
 * Converts between Syncthing's REST JSON and the plain records in the header, and decides which
 * folder a backup wants and whether an existing folder must be rewritten. Each Decode hands its
 * fields to core::ObjectReader and returns the status from Done(). Each Encode builds an
 * insertion-ordered object, so keys come out in the order they are assigned. WantedFolder builds
 * the target from a backup's settings, and folderMatches compares that target with what Syncthing
 * reports.
 */
#include "syncthing/records.h"

#include <algorithm>

namespace syncthing {

core::Status Decode(const core::Json& j, folderDevice& out) {
  return core::ObjectReader(j).Field("deviceID", out.DeviceID).Done();
}

// A JSON null returns success without touching `out`, so a freshly read folder keeps std::nullopt
// and versioningType yields "" for it. An object is decoded into a local first and moved into
// `out` only when its fields decode.
core::Status Decode(const core::Json& j, std::optional<versioning>& out) {
  if (j.is_null()) return {};
  versioning v;
  if (auto s = core::ObjectReader(j).Field("type", v.Type).Done(); !s) return s;
  out = std::move(v);
  return {};
}

core::Status Decode(const core::Json& j, folderConfig& out) {
  return core::ObjectReader(j)
      .Field("id", out.ID)
      .Field("path", out.Path)
      .Field("type", out.Type)
      .Field("devices", out.Devices)
      .Field("fsWatcherEnabled", out.FSWatcherEnabled)
      .Field("paused", out.Paused)
      .Field("ignoreDelete", out.IgnoreDelete)
      .Field("versioning", out.Versioning)
      .Done();
}

core::Status Decode(const core::Json& j, deviceConfig& out) {
  return core::ObjectReader(j)
      .Field("deviceID", out.DeviceID)
      .Field("name", out.Name)
      .Field("addresses", out.Addresses)
      .Done();
}

core::Status Decode(const core::Json& j, optionsConfig& out) {
  return core::ObjectReader(j).Field("listenAddresses", out.ListenAddresses).Done();
}

core::Status Decode(const core::Json& j, ignoreConfig& out) {
  return core::ObjectReader(j).Field("ignore", out.Ignore).Done();
}

core::Status Decode(const core::Json& j, systemStatus& out) {
  return core::ObjectReader(j).Field("myID", out.MyID).Done();
}

// Each device is written with its ID only. Versioning is never written. Label, watcher delay and
// rescan interval are written even though Decode does not read them back.
core::OrderedJson Encode(const folderConfig& f) {
  core::OrderedJson devices = core::OrderedJson::array();
  for (const auto& d : f.Devices) {
    core::OrderedJson dev;
    dev["deviceID"] = d.DeviceID;
    devices.push_back(std::move(dev));
  }
  core::OrderedJson j;
  j["id"] = f.ID;
  j["label"] = f.Label;
  j["path"] = f.Path;
  j["type"] = f.Type;
  j["devices"] = std::move(devices);
  j["fsWatcherEnabled"] = f.FSWatcherEnabled;
  j["fsWatcherDelayS"] = f.FSWatcherDelayS;
  j["rescanIntervalS"] = f.RescanIntervalS;
  j["paused"] = f.Paused;
  j["ignoreDelete"] = f.IgnoreDelete;
  return j;
}

core::OrderedJson Encode(const deviceConfig& d) {
  core::OrderedJson j;
  j["deviceID"] = d.DeviceID;
  j["name"] = d.Name;
  j["addresses"] = d.Addresses;
  return j;
}

core::OrderedJson Encode(const optionsConfig& o) {
  core::OrderedJson j;
  j["listenAddresses"] = o.ListenAddresses;
  return j;
}

core::OrderedJson Encode(const ignoreConfig& i) {
  core::OrderedJson j;
  j["ignore"] = i.Ignore;
  return j;
}

std::string folderType(std::string_view role) { return role == "source" ? "sendonly" : "receiveonly"; }

// Only the role "target" sets ignoreDelete, and a disabled backup is written paused. folderMatches
// ignores the watcher delay and rescan interval, so changing them here does not make existing
// folders be rewritten.
folderConfig WantedFolder(const std::string& ownID, const CrossDeviceConfig& c) {
  return folderConfig{
      .ID = c.FolderID,
      .Label = std::string(kFolderLabel),
      .Path = c.Path,
      .Type = folderType(c.Role),
      .Devices = {{ownID}, {c.PeerDeviceID}},
      .FSWatcherEnabled = true,
      .FSWatcherDelayS = 10,
      .RescanIntervalS = 3600,
      .Paused = !c.Enabled,
      .IgnoreDelete = c.Role == "target",
      .Versioning = std::nullopt,
  };
}

std::string versioningType(const folderConfig& f) { return f.Versioning ? f.Versioning->Type : std::string(); }

// Example: current devices [OWN, OWN] against wanted [OWN, PEER] pass the length check but fail
// the membership check below, because PEER occurs nowhere in current. Device order never matters.
bool folderMatches(const folderConfig& current, const folderConfig& wanted) {
  if (current.Path != wanted.Path || current.Type != wanted.Type || current.Paused != wanted.Paused ||
      current.IgnoreDelete != wanted.IgnoreDelete || current.FSWatcherEnabled != wanted.FSWatcherEnabled ||
      versioningType(current) != versioningType(wanted) || current.Devices.size() != wanted.Devices.size()) {
    return false;
  }
  return std::ranges::all_of(wanted.Devices, [&](const folderDevice& w) {
    return std::ranges::any_of(current.Devices, [&](const folderDevice& d) { return d.DeviceID == w.DeviceID; });
  });
}

bool equalStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

}  // namespace syncthing
