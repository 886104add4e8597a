// The records exchanged with Syncthing's REST interface, in Syncthing's own keys, and the rules
// that decide whether a folder needs rewriting. Internal to the syncthing module (and its tests).
// Writing lists the keys in the order given here; reading ignores keys it does not use, and a
// missing key leaves the field empty.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "syncthing/client.h"

namespace syncthing {

// The ignore patterns every reconciled folder gets, in this order. "(?d)" lets Syncthing delete
// such files when they stand in the way of removing a directory.
inline constexpr std::array<std::string_view, 3> kIgnorePatterns = {"(?d)*.uploading.tmp", "(?d)*.partial",
                                                                    "(?d).trash"};

inline constexpr std::string_view kFolderLabel = "Corvane Backup";
inline constexpr std::string_view kPeerName = "Corvane backup peer";

struct folderDevice {
  std::string DeviceID;
};

// Only its type is used; the rest of Syncthing's versioning record is neither read nor written.
struct versioning {
  std::string Type;
};

struct folderConfig {
  std::string ID;
  std::string Label;
  std::string Path;
  std::string Type;
  std::vector<folderDevice> Devices;
  bool FSWatcherEnabled = false;
  int FSWatcherDelayS = 0;
  int RescanIntervalS = 0;
  bool Paused = false;
  bool IgnoreDelete = false;
  std::optional<versioning> Versioning;  // read only: never part of a write
};

struct deviceConfig {
  std::string DeviceID;
  std::string Name;
  std::vector<std::string> Addresses;
};

struct optionsConfig {
  std::vector<std::string> ListenAddresses;
};

struct ignoreConfig {
  std::vector<std::string> Ignore;
};

struct systemStatus {
  std::string MyID;
};

// Reading. Only the fields that the program compares are read from a folder record (ID, path,
// type, devices, the three flags and the versioning type): the others are written, never used.
core::Status Decode(const core::Json& j, folderDevice& out);
core::Status Decode(const core::Json& j, std::optional<versioning>& out);
core::Status Decode(const core::Json& j, folderConfig& out);
core::Status Decode(const core::Json& j, deviceConfig& out);
core::Status Decode(const core::Json& j, optionsConfig& out);
core::Status Decode(const core::Json& j, ignoreConfig& out);
core::Status Decode(const core::Json& j, systemStatus& out);

// Writing, keys in declaration order; a folder never carries `versioning`.
core::OrderedJson Encode(const folderConfig& f);
core::OrderedJson Encode(const deviceConfig& d);
core::OrderedJson Encode(const optionsConfig& o);
core::OrderedJson Encode(const ignoreConfig& i);

// A send() target that decodes the answer into `out`.
template <typename T>
std::function<core::Status(std::string_view)> DecodeInto(T& out) {
  return [&out](std::string_view body) { return core::DecodeJSON(body, out); };
}

// "sendonly" for the role "source", "receiveonly" for any other.
std::string folderType(std::string_view role);

// The folder that a backup asks for: the own device first, then the peer.
folderConfig WantedFolder(const std::string& ownID, const CrossDeviceConfig& c);

// The versioning type, or "" when the folder has no versioning record.
std::string versioningType(const folderConfig& f);

// True when the current folder needs no rewrite: same path (byte for byte), type, paused,
// ignoreDelete, fsWatcherEnabled and versioning type, and device lists of the same length in which
// every wanted device occurs. Label, watcher delay, rescan interval and keys this program does not
// know are not compared.
bool folderMatches(const folderConfig& current, const folderConfig& wanted);

// Same length, equal element by element.
bool equalStrings(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace syncthing
