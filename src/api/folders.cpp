// Folder endpoints (the folders chosen for LAN backup and their destinations) and the local
// folder browser. Each change is saved under the folder file's lock, so a copy loop's status
// write can never fall between this handler's load and save, and then the sync engine is told.
#include <filesystem>
#include <mutex>
#include <system_error>

#include "api/api.h"
#include "api/handlers.h"
#include "platform/localpath.h"
#include "config/connected_servers.h"
#include "config/folders.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/timefmt.h"
#include "lan/sync_engine.h"

namespace api {
namespace {

namespace fs = std::filesystem;
namespace localpath = platform::localpath;

void Reconcile(const Deps& deps) {
  if (deps.sync != nullptr) deps.sync->Reconcile();
}

// A request body of text fields only: anything else, or no JSON object, is invalid.
bool DecodeTextFields(const std::string& body, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  auto j = core::ParseJSON(body);
  if (!j) return false;
  core::ObjectReader r(*j);
  for (auto [key, out] : fields) r.Field(key, *out);
  return r.Done().has_value();
}

core::Result<std::string> newID() {
  auto b = core::RandomBytes(8);
  if (!b) return std::unexpected(b.error());
  return core::Hex(*b);
}

core::OrderedJson FolderList(const std::vector<config::Folder>& folders) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& f : folders) list.push_back(config::ToJSON(f));
  return core::OrderedJson{{"folders", list}};
}

void handleListFolders(Call& call, const Deps& deps) {
  auto folders = config::LoadFolders(AppDir(deps));
  if (!folders) return jsonError(call.res, "failed to load folders: " + folders.error().message(), 500);
  jsonOK(call.res, FolderList(*folders));
}

void handleAddFolder(Call& call, const Deps& deps) {
  std::string path, label;
  if (!DecodeTextFields(call.req.body, {{"path", &path}, {"label", &label}}))
    return jsonError(call.res, "invalid request body", 400);
  // The file system would read such a path only up to its first NUL: it names another folder.
  if (core::paths::HasControlChar(path)) return jsonError(call.res, "invalid path: it contains a control character", 400);
  std::string clean = localpath::Clean(path);
  if (!localpath::IsAbs(clean)) return jsonError(call.res, "path must be absolute", 400);
  std::error_code ec;
  auto st = fs::status(clean, ec);
  if (ec) return jsonError(call.res, "path does not exist: stat " + clean + ": " + ec.message(), 400);
  if (!fs::is_directory(st)) return jsonError(call.res, "path is not a directory", 400);

  std::string appDir = AppDir(deps);
  config::Folder added;
  {
    std::lock_guard lk(config::FoldersMutex());
    auto folders = config::loadFoldersLocked(appDir);
    if (!folders) return jsonError(call.res, "failed to load folders: " + folders.error().message(), 500);
    for (const auto& f : *folders) {
      if (f.Path == clean) return jsonError(call.res, "folder is already selected", 409);
    }
    auto id = newID();
    if (!id) return jsonError(call.res, "failed to save folders: " + id.error().message(), 500);
    added.ID = *id;
    added.Path = clean;
    added.Label = label.empty() ? localpath::Base(clean) : label;
    added.AddedAt = core::NowRFC3339();
    added.Status = std::string(config::kStatusNotSyncing);
    folders->push_back(added);
    if (auto s = config::saveFoldersLocked(appDir, *folders); !s)
      return jsonError(call.res, "failed to save folders: " + s.error().message(), 500);
  }
  Reconcile(deps);
  jsonOK(call.res, config::ToJSON(added));
}

void handleSetFolderDestination(Call& call, const Deps& deps) {
  std::string id = call.Param("id");
  if (id.empty()) return jsonError(call.res, "missing folder id", 400);
  std::string device, source, destPath;
  if (!DecodeTextFields(call.req.body, {{"dest_device_id", &device}, {"dest_source", &source}, {"dest_path", &destPath}}))
    return jsonError(call.res, "invalid request body", 400);
  if (device.empty()) return jsonError(call.res, "dest_device_id is required", 400);
  if (source.empty()) return jsonError(call.res, "dest_source is required", 400);
  std::string appDir = AppDir(deps);
  if (auto server = resolveConnectedServer(appDir, device); !server)
    return jsonError(call.res, "not connected to that server: " + server.error().message(), 400);
  {
    std::lock_guard lk(config::FoldersMutex());
    auto folders = config::loadFoldersLocked(appDir);
    if (!folders) return jsonError(call.res, "failed to load folders: " + folders.error().message(), 500);
    auto it = std::ranges::find(*folders, id, &config::Folder::ID);
    if (it == folders->end()) return jsonError(call.res, "folder not found", 404);
    it->DestDeviceID = device;
    it->DestSource = source;
    it->DestPath = destPath;
    it->Status = std::string(config::kStatusNotSyncing);
    it->LastError.clear();
    if (auto s = config::saveFoldersLocked(appDir, *folders); !s)
      return jsonError(call.res, "failed to save folders: " + s.error().message(), 500);
  }
  Reconcile(deps);
  jsonOK(call.res, core::Json{{"ok", true}});
}

void handleDeleteFolder(Call& call, const Deps& deps) {
  std::string id = call.Param("id");
  if (id.empty()) return jsonError(call.res, "missing folder id", 400);
  std::string appDir = AppDir(deps);
  {
    std::lock_guard lk(config::FoldersMutex());
    auto folders = config::loadFoldersLocked(appDir);
    if (!folders) return jsonError(call.res, "failed to load folders: " + folders.error().message(), 500);
    auto dropped = std::erase_if(*folders, [&](const config::Folder& f) { return f.ID == id; });
    if (dropped == 0) return jsonError(call.res, "folder not found", 404);
    if (auto s = config::saveFoldersLocked(appDir, *folders); !s)
      return jsonError(call.res, "failed to save folders: " + s.error().message(), 500);
  }
  Reconcile(deps);
  jsonOK(call.res, core::Json{{"ok", true}});
}

core::Json Entry(const std::string& name, const std::string& path) { return core::Json{{"name", name}, {"path", path}}; }

void handleBrowse(Call& call) {
  std::string path = call.req.Query("path");
  if (localpath::ListsDrives(path)) {
    core::Json drives = core::Json::array();
    for (const auto& d : localpath::Drives([](const std::string& root) {
           std::error_code ec;
           return fs::exists(root, ec);
         })) {
      drives.push_back(Entry(d, d));
    }
    return jsonOK(call.res, core::Json{{"path", ""}, {"dirs", drives}});
  }
  if (core::paths::HasControlChar(path)) return jsonError(call.res, "invalid path: it contains a control character", 400);
  std::string clean = localpath::Clean(path);
  std::error_code ec;
  fs::directory_iterator it(clean, ec);
  if (ec) return jsonError(call.res, "cannot read directory: open " + clean + ": " + ec.message(), 400);
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code tec;
    // Links are not followed, as a plain directory listing reports them.
    if (!name.starts_with(".") && it->symlink_status(tec).type() == fs::file_type::directory) names.push_back(name);
  }
  if (ec) return jsonError(call.res, "cannot read directory: " + ec.message(), 400);
  std::ranges::sort(names);
  core::Json dirs = core::Json::array();
  for (const auto& n : names) dirs.push_back(Entry(n, localpath::Join(clean, n)));
  jsonOK(call.res, core::Json{{"path", clean}, {"dirs", dirs}});
}

}  // namespace

core::Result<config::ConnectedServer> resolveConnectedServer(const std::string& appDir, const std::string& deviceID) {
  auto servers = config::LoadConnectedServers(appDir);
  if (!servers) return std::unexpected(servers.error());
  for (const auto& s : *servers) {
    if (s.DeviceID == deviceID) return s;
  }
  return core::Fail(core::Errorf("not connected to device {}", core::Quote(deviceID)));
}

void RegisterFolderRoutes(Router& r, const Deps& deps) {
  r.Add("GET", "/api/folders", Access::Protected, [&deps](Call& c) { handleListFolders(c, deps); });
  r.Add("POST", "/api/folders", Access::Protected, [&deps](Call& c) { handleAddFolder(c, deps); });
  r.Add("PUT", "/api/folders/{id}/destination", Access::Protected, [&deps](Call& c) { handleSetFolderDestination(c, deps); });
  r.Add("DELETE", "/api/folders/{id}", Access::Protected, [&deps](Call& c) { handleDeleteFolder(c, deps); });
  r.Add("GET", "/api/browse", Access::Protected, [](Call& c) { handleBrowse(c); });
}

}  // namespace api
