#include "config/folders.h"

#include <algorithm>
#include <mutex>
#include <filesystem>

#include "config/record_list.h"

namespace config {
namespace {

std::filesystem::path filePath(const std::string& appDir) {
  return std::filesystem::path(appDir) / kFoldersFileName;
}

void putUnlessEmpty(core::OrderedJson& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace

core::OrderedJson ToJSON(const Folder& f) {
  core::OrderedJson j;
  j["id"] = f.ID;
  j["path"] = f.Path;
  j["label"] = f.Label;
  j["added_at"] = f.AddedAt;
  putUnlessEmpty(j, "dest_device_id", f.DestDeviceID);
  putUnlessEmpty(j, "dest_source", f.DestSource);
  putUnlessEmpty(j, "dest_path", f.DestPath);
  j["status"] = f.Status;
  putUnlessEmpty(j, "last_sync_at", f.LastSyncAt);
  putUnlessEmpty(j, "last_error", f.LastError);
  if (f.BytesSynced != 0) j["bytes_synced"] = f.BytesSynced;
  if (f.Paused) j["paused"] = true;
  if (!f.Excludes.empty()) j["excludes"] = f.Excludes;
  return j;
}

core::Status Decode(const core::Json& j, Folder& f) {
  return core::ObjectReader(j)
      .Field("id", f.ID)
      .Field("path", f.Path)
      .Field("label", f.Label)
      .Field("added_at", f.AddedAt)
      .Field("dest_device_id", f.DestDeviceID)
      .Field("dest_source", f.DestSource)
      .Field("dest_path", f.DestPath)
      .Field("status", f.Status)
      .Field("last_sync_at", f.LastSyncAt)
      .Field("last_error", f.LastError)
      .Field("bytes_synced", f.BytesSynced)
      .Field("paused", f.Paused)
      .Field("excludes", f.Excludes)
      .Done();
}

namespace {

// The lock of synced-folders.json's writes, shared by every caller in the process.
std::mutex foldersMu;

}  // namespace

core::Result<std::vector<Folder>> LoadFolders(const std::string& appDir) {
  // Every write renames a whole file into place, so a plain read sees one whole version and need
  // not queue behind the status writes of a hundred folder loops. Only a file that does not
  // decode is looked at again under the lock, where setting it aside cannot meet a write.
  if (auto text = ReadFile(filePath(appDir)); text) {
    std::vector<Folder> list;
    if (core::DecodeJSON(*text, list)) return list;
  } else if (core::Is(text.error(), ErrNotExist)) {
    return std::vector<Folder>{};
  }
  std::lock_guard lk(foldersMu);
  return internal::loadRecordList<Folder>(filePath(appDir));
}

core::Status SaveFolders(const std::string& appDir, const std::vector<Folder>& folders) {
  std::lock_guard lk(foldersMu);
  return internal::saveRecordList(filePath(appDir), folders);
}

core::Status UpdateFolders(const std::string& appDir, const std::function<bool(std::vector<Folder>&)>& change,
                           bool* loaded) {
  std::lock_guard lk(foldersMu);
  auto folders = internal::loadRecordList<Folder>(filePath(appDir));
  if (loaded != nullptr) *loaded = folders.has_value();
  if (!folders) return core::Fail(folders.error());
  if (!change(*folders)) return {};
  return internal::saveRecordList(filePath(appDir), *folders);
}

core::Status UpdateFolder(const std::string& appDir, std::string_view id,
                          const std::function<void(Folder&)>& change) {
  return UpdateFolders(appDir, [&](std::vector<Folder>& folders) {
    auto it = std::ranges::find(folders, id, &Folder::ID);
    if (it != folders.end()) change(*it);
    return true;
  });
}

}  // namespace config
