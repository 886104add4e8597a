// Folder endpoints (the folders chosen for LAN backup, their destinations, exclusions and pause)
// with the folder event stream, and the local folder browser. Each change is saved under the
// folder file's lock, so a copy loop's status write can never fall between this handler's load
// and save, and then the sync engine is told.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <system_error>

#include "api/api.h"
#include "api/events.h"
#include "api/handlers.h"
#include "platform/localpath.h"
#include "config/connected_servers.h"
#include "config/folders.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/timefmt.h"
#include "lan/copy_options.h"
#include "lan/sync_engine.h"

namespace api {
namespace {

namespace fs = std::filesystem;
namespace localpath = platform::localpath;

void Reconcile(const Deps& deps) {
  if (deps.Sync != nullptr) deps.Sync->Reconcile();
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

using Running = std::map<std::string, lan::CopyProgress>;

Running RunningCopies(const Deps& deps) { return deps.Sync != nullptr ? deps.Sync->Progress().Snapshot() : Running{}; }

// A folder as the API shows it: its record, and while it syncs, its copy's progress.
core::OrderedJson FolderEntry(const config::Folder& f, const Running& running) {
  core::OrderedJson j = config::ToJSON(f);
  if (f.Status == config::kStatusSyncing) {
    if (auto it = running.find(f.ID); it != running.end()) j["progress"] = lan::ToJSON(it->second);
  }
  return j;
}

core::OrderedJson FolderList(const std::vector<config::Folder>& folders, const Running& running) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& f : folders) list.push_back(FolderEntry(f, running));
  return core::OrderedJson{{"folders", list}};
}

void handleListFolders(Call& call, const Deps& deps) {
  auto folders = config::LoadFolders(deps.Cfg->AppDir);
  if (!folders) return jsonError(call.Res, "failed to load folders: " + folders.error().message(), 500);
  jsonOK(call.Res, FolderList(*folders, RunningCopies(deps)));
}

// The optional exclusions of a body: a list of texts, checked. The error is the reply's text.
core::Result<std::vector<std::string>> DecodeExcludes(const core::Json& body) {
  std::vector<std::string> excludes;
  if (!core::ObjectReader(body).Field("excludes", excludes).Done()) return core::Fail("invalid request body");
  if (auto s = lan::ValidateExcludes(excludes); !s) return core::Fail("invalid exclude pattern: " + s.error().message());
  return excludes;
}

// A refusal from a folder-list change: the status and message to answer with. Status 0 means
// the change has answered already.
struct Refusal {
  int status;
  std::string message;
};
using FoldersChange = std::function<std::optional<Refusal>(std::vector<config::Folder>&)>;

// Applies `change` to the folder list in one locked load-change-save; the list is written only
// when `change` refuses nothing. Answers the refusal or a load or save failure itself and then
// returns false.
bool changeFolders(Call& call, const std::string& appDir, const FoldersChange& change) {
  std::optional<Refusal> refused;
  bool loaded = false;
  auto s = config::UpdateFolders(
      appDir,
      [&](std::vector<config::Folder>& folders) {
        refused = change(folders);
        return !refused;
      },
      &loaded);
  if (!s) {
    jsonError(call.Res, (loaded ? "failed to save folders: " : "failed to load folders: ") + s.error().message(), 500);
    return false;
  }
  if (refused) {
    if (refused->status != 0) jsonError(call.Res, refused->message, refused->status);
    return false;
  }
  return true;
}

void handleAddFolder(Call& call, const Deps& deps) {
  std::string path, label;
  if (!DecodeTextFields(call.Req.Body, {{"path", &path}, {"label", &label}}))
    return jsonError(call.Res, "invalid request body", 400);
  auto excludes = DecodeExcludes(*core::ParseJSON(call.Req.Body));
  if (!excludes) return jsonError(call.Res, excludes.error().message(), 400);
  // The file system would read such a path only up to its first NUL: it names another folder.
  if (core::paths::HasControlChar(path)) return jsonError(call.Res, "invalid path: it contains a control character", 400);
  std::string clean = localpath::Clean(path);
  if (!localpath::IsAbs(clean)) return jsonError(call.Res, "path must be absolute", 400);
  std::error_code ec;
  auto st = fs::status(clean, ec);
  if (ec) return jsonError(call.Res, "path does not exist: stat " + clean + ": " + ec.message(), 400);
  if (!fs::is_directory(st)) return jsonError(call.Res, "path is not a directory", 400);

  const std::string& appDir = deps.Cfg->AppDir;
  config::Folder added;
  bool ok = changeFolders(call, appDir, [&](std::vector<config::Folder>& folders) -> std::optional<Refusal> {
    for (const auto& f : folders) {
      if (f.Path == clean) return Refusal{409, "folder is already selected"};
    }
    auto id = newID();
    if (!id) return Refusal{500, "failed to save folders: " + id.error().message()};
    added.ID = *id;
    added.Path = clean;
    added.Label = label.empty() ? localpath::Base(clean) : label;
    added.AddedAt = core::NowRFC3339();
    added.Status = std::string(config::kStatusNotSyncing);
    added.Excludes = std::move(*excludes);
    folders.push_back(added);
    return std::nullopt;
  });
  if (!ok) return;
  Reconcile(deps);
  jsonOK(call.Res, FolderEntry(added, {}));
}

void handleSetFolderDestination(Call& call, const Deps& deps) {
  std::string id = call.Param("id");
  if (id.empty()) return jsonError(call.Res, "missing folder id", 400);
  std::string device, source, destPath;
  if (!DecodeTextFields(call.Req.Body, {{"dest_device_id", &device}, {"dest_source", &source}, {"dest_path", &destPath}}))
    return jsonError(call.Res, "invalid request body", 400);
  if (device.empty()) return jsonError(call.Res, "dest_device_id is required", 400);
  if (source.empty()) return jsonError(call.Res, "dest_source is required", 400);
  const std::string& appDir = deps.Cfg->AppDir;
  if (auto server = resolveConnectedServer(appDir, device); !server)
    return jsonError(call.Res, "not connected to that server: " + server.error().message(), 400);
  bool ok = changeFolders(call, appDir, [&](std::vector<config::Folder>& folders) -> std::optional<Refusal> {
    auto it = std::ranges::find(folders, id, &config::Folder::ID);
    if (it == folders.end()) return Refusal{404, "folder not found"};
    it->DestDeviceID = device;
    it->DestSource = source;
    it->DestPath = destPath;
    it->Status = std::string(config::kStatusNotSyncing);
    it->LastError.clear();
    return std::nullopt;
  });
  if (!ok) return;
  Reconcile(deps);
  jsonOK(call.Res, core::Json{{"ok", true}});
}

void handleDeleteFolder(Call& call, const Deps& deps) {
  std::string id = call.Param("id");
  if (id.empty()) return jsonError(call.Res, "missing folder id", 400);
  const std::string& appDir = deps.Cfg->AppDir;
  bool ok = changeFolders(call, appDir, [&](std::vector<config::Folder>& folders) -> std::optional<Refusal> {
    if (std::erase_if(folders, [&](const config::Folder& f) { return f.ID == id; }) == 0)
      return Refusal{404, "folder not found"};
    return std::nullopt;
  });
  if (!ok) return;
  Reconcile(deps);
  jsonOK(call.Res, core::Json{{"ok", true}});
}

// Changes one folder under the file's lock and answers with its entry; `change` answers itself
// (and returns false) to refuse. Reconcile follows every saved change.
void ChangeFolder(Call& call, const Deps& deps, const std::function<bool(config::Folder&)>& change) {
  std::string id = call.Param("id");
  const std::string& appDir = deps.Cfg->AppDir;
  config::Folder changed;
  bool ok = changeFolders(call, appDir, [&](std::vector<config::Folder>& folders) -> std::optional<Refusal> {
    auto it = std::ranges::find(folders, id, &config::Folder::ID);
    if (it == folders.end()) return Refusal{404, "folder not found"};
    if (!change(*it)) return Refusal{0, ""};
    changed = *it;
    return std::nullopt;
  });
  if (!ok) return;
  // Stops the loop of a paused folder (and its copy), starts one for a resumed folder, whose
  // first pass begins at once, and tells those who follow the folders.
  Reconcile(deps);
  jsonOK(call.Res, FolderEntry(changed, RunningCopies(deps)));
}

void handleSetPaused(Call& call, const Deps& deps, bool paused) {
  ChangeFolder(call, deps, [paused](config::Folder& f) {
    // Its copy ends now: it no longer reads as running.
    if (paused && f.Status == config::kStatusSyncing) f.Status = std::string(config::kStatusNotSyncing);
    f.Paused = paused;
    return true;
  });
}

void handleSetExcludes(Call& call, const Deps& deps) {
  auto body = core::ParseJSON(call.Req.Body);
  if (!body || !body->is_object() || !body->contains("excludes")) return jsonError(call.Res, "invalid request body", 400);
  auto excludes = DecodeExcludes(*body);
  if (!excludes) return jsonError(call.Res, excludes.error().message(), 400);
  ChangeFolder(call, deps, [&](config::Folder& f) {
    f.Excludes = std::move(*excludes);
    return true;
  });
}

// ---- The folder event stream ----

constexpr auto kEventGap = std::chrono::milliseconds(500);  // per folder
constexpr auto kKeepAlive = std::chrono::seconds(15);
// Each open stream holds a handler thread; a few are plenty for the browser tabs of one user.
constexpr int kMaxFolderStreams = 8;

// One place among the open streams, given back when the stream's reply is gone.
class StreamSlot {
 public:
  static std::shared_ptr<StreamSlot> Take(const std::shared_ptr<std::atomic<int>>& open) {
    if (open->fetch_add(1) >= kMaxFolderStreams) {
      open->fetch_sub(1);
      return nullptr;
    }
    return std::shared_ptr<StreamSlot>(new StreamSlot(open));
  }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  ~StreamSlot() { open_->fetch_sub(1); }

 private:
  explicit StreamSlot(std::shared_ptr<std::atomic<int>> open) : open_(std::move(open)) {}
  std::shared_ptr<std::atomic<int>> open_;
};

// The whole list first, then each folder's changes, at most one event per folder per kEventGap
// (a change inside the gap goes out when it ends, as the folder then is), removals, and a
// keep-alive comment when nothing was sent for kKeepAlive. Ends when the client leaves or the
// server stops (`ctx`).
void streamFolders(const Deps& deps, const std::string& appDir, const core::Context& ctx, EventSink& sink) {
  using Clock = std::chrono::steady_clock;
  const lan::ProgressStore* store = deps.Sync != nullptr ? &deps.Sync->Progress() : nullptr;
  std::uint64_t version = store != nullptr ? store->Version() : 0;
  auto folders = config::LoadFolders(appDir);
  if (!folders) {
    sink.Send("error", core::Json{{"error", "failed to load folders: " + folders.error().message()}});
    return;
  }
  struct Sent {
    std::string text;
    Clock::time_point at;
  };
  std::map<std::string, Sent> sent;
  auto now = Clock::now();
  Running running = RunningCopies(deps);
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& f : *folders) {
    list.push_back(FolderEntry(f, running));
    sent[f.ID] = {core::EncodeJSON(list.back()), now - kEventGap};
  }
  if (!sink.Send("folders", core::OrderedJson{{"folders", list}})) return;
  Clock::time_point lastWrite = now;
  std::optional<Clock::time_point> due;  // when a change held back by the gap may go

  while (!ctx.Done()) {
    Clock::time_point until = due ? std::min(*due, lastWrite + kKeepAlive) : lastWrite + kKeepAlive;
    auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()), std::chrono::milliseconds(0));
    if (store != nullptr) {
      version = store->WaitChange(ctx, version, wait);
    } else {
      ctx.WaitFor(wait);
    }
    if (ctx.Done()) return;
    now = Clock::now();
    due.reset();
    // An unreadable list is skipped this time; the next change tries again.
    if (auto current = config::LoadFolders(appDir); current) {
      running = RunningCopies(deps);
      std::set<std::string> present;
      for (const auto& f : *current) {
        present.insert(f.ID);
        core::OrderedJson entry = FolderEntry(f, running);
        std::string text = core::EncodeJSON(entry);
        auto it = sent.find(f.ID);
        if (it != sent.end() && it->second.text == text) continue;
        if (it != sent.end() && now - it->second.at < kEventGap) {
          Clock::time_point next = it->second.at + kEventGap;
          due = due ? std::min(*due, next) : next;
          continue;
        }
        if (!sink.Send("folder", entry)) return;
        sent[f.ID] = {std::move(text), now};
        lastWrite = now;
      }
      for (auto it = sent.begin(); it != sent.end();) {
        if (present.contains(it->first)) {
          ++it;
          continue;
        }
        if (!sink.Send("removed", core::Json{{"id", it->first}})) return;
        lastWrite = now;
        it = sent.erase(it);
      }
    }
    if (Clock::now() - lastWrite >= kKeepAlive) {
      if (!sink.Comment("keep-alive")) return;
      lastWrite = Clock::now();
    }
  }
}

void handleFolderEvents(Call& call, const Deps& deps, const std::shared_ptr<std::atomic<int>>& open) {
  auto slot = StreamSlot::Take(open);
  if (!slot) return jsonError(call.Res, "too many folder event streams", 503);
  StartEventStream(call.Res, [&deps, appDir = deps.Cfg->AppDir, ctx = call.Req.Ctx, slot](EventSink& sink) {
    streamFolders(deps, appDir, ctx, sink);
  });
}

core::Json Entry(const std::string& name, const std::string& path) { return core::Json{{"name", name}, {"path", path}}; }

void handleBrowse(Call& call) {
  std::string path = call.Req.Query("path");
  if (localpath::ListsDrives(path)) {
    core::Json drives = core::Json::array();
    for (const auto& d : localpath::Drives([](const std::string& root) {
           std::error_code ec;
           return fs::exists(root, ec);
         })) {
      drives.push_back(Entry(d, d));
    }
    return jsonOK(call.Res, core::Json{{"path", ""}, {"dirs", drives}});
  }
  if (core::paths::HasControlChar(path)) return jsonError(call.Res, "invalid path: it contains a control character", 400);
  std::string clean = localpath::Clean(path);
  std::error_code ec;
  fs::directory_iterator it(clean, ec);
  if (ec) return jsonError(call.Res, "cannot read directory: open " + clean + ": " + ec.message(), 400);
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code tec;
    // Links are not followed, as a plain directory listing reports them.
    if (!name.starts_with(".") && it->symlink_status(tec).type() == fs::file_type::directory) names.push_back(name);
  }
  if (ec) return jsonError(call.Res, "cannot read directory: " + ec.message(), 400);
  std::ranges::sort(names);
  core::Json dirs = core::Json::array();
  for (const auto& n : names) dirs.push_back(Entry(n, localpath::Join(clean, n)));
  jsonOK(call.Res, core::Json{{"path", clean}, {"dirs", dirs}});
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
  r.Add("POST", "/api/folders/{id}/pause", Access::Protected, [&deps](Call& c) { handleSetPaused(c, deps, true); });
  r.Add("POST", "/api/folders/{id}/resume", Access::Protected, [&deps](Call& c) { handleSetPaused(c, deps, false); });
  r.Add("PUT", "/api/folders/{id}/excludes", Access::Protected, [&deps](Call& c) { handleSetExcludes(c, deps); });
  auto open = std::make_shared<std::atomic<int>>(0);
  r.Add("GET", "/api/folders/events", Access::Protected, [&deps, open](Call& c) { handleFolderEvents(c, deps, open); });
  r.Add("GET", "/api/browse", Access::Protected, [](Call& c) { handleBrowse(c); });
}

}  // namespace api
