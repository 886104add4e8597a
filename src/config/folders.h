// The local folders chosen for LAN backup, with their destinations and last copy results, kept in
// synced-folders.json in the install directory and read and written whole, with no cache. One
// process-wide lock inside this module serialises the writes, so every function here is safe from
// any thread. LoadFolders reads without it, since every write renames a whole file into place;
// only a file that does not decode is read again under it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace config {

inline constexpr std::string_view kFoldersFileName = "synced-folders.json";

// The only status values the program writes.
inline constexpr std::string_view kStatusNotSyncing = "not_syncing";
inline constexpr std::string_view kStatusSyncing = "syncing";
inline constexpr std::string_view kStatusSynced = "synced";
inline constexpr std::string_view kStatusError = "error";

struct Folder {
  std::string ID;  // 16 lower-case hexadecimal characters, compared byte for byte
  std::string Path;
  std::string Label;
  std::string AddedAt;
  std::string DestDeviceID;
  std::string DestSource;
  std::string DestPath;
  std::string Status;
  std::string LastSyncAt;
  std::string LastError;
  std::int64_t BytesSynced = 0;
  // Set by the user: no copy runs until it is cleared. Stored only when true.
  bool Paused = false;
  // The copy tool's filter patterns of what is never copied. Stored only when not empty.
  std::vector<std::string> Excludes;

  bool operator==(const Folder&) const = default;
};

// The file's form of one folder: fields in order, the destination and last-result keys left
// out when empty (bytes_synced when 0, paused when false, excludes when empty).
core::OrderedJson ToJSON(const Folder& f);
core::Status Decode(const core::Json& j, Folder& f);

// The list; empty when there is no file, or when the file did not decode and was set aside.
core::Result<std::vector<Folder>> LoadFolders(const std::string& appDir);
core::Status SaveFolders(const std::string& appDir, const std::vector<Folder>& folders);

// Applies `change` to the first folder with the id (none: nothing changes) and writes the list,
// all under one hold of the lock, so concurrent updates of different folders are all kept.
core::Status UpdateFolder(const std::string& appDir, std::string_view id,
                          const std::function<void(Folder&)>& change);

// Loads the list and hands it to `change`, then writes it if `change` returned true, all under
// one hold of the lock: for callers that must check and change in one step. The error is the
// load's or the save's; `loaded`, when given, tells which.
core::Status UpdateFolders(const std::string& appDir, const std::function<bool(std::vector<Folder>&)>& change,
                           bool* loaded = nullptr);

}  // namespace config
