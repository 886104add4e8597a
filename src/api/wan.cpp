// WAN backup endpoints: the organisation's backup servers, their volumes and folders as the
// console lists them, and this computer's WAN backups, created and deleted in the console. The
// backups live in the console; creating and deleting one wakes the WAN loop, which configures or
// removes the Syncthing folder.
#include "api/wan.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "api/api.h"
#include "cloud/session.h"
#include "config/connected_servers.h"
#include "core/http_client.h"
#include "core/paths.h"
#include "platform/localpath.h"
#include "wan/wan_sync.h"

namespace api {

// Reads the three fields through one ObjectReader chain and returns its Done status, so one bad
// field fails the whole entry; handleWANBrowse decodes the console's listing as a vector of these.
core::Status Decode(const core::Json& j, beFile& out) {
  return core::ObjectReader(j).Field("name", out.Name).Field("path", out.Path).Field("type", out.Type).Done();
}

// The console's own Path is never used: each path is rebuilt from the parent the UI asked for.
// With parent "/a//b/./c/" and an entry "clients", the join is "/a//b/./c//clients", which cleans
// to "/a/b/c/clients".
std::vector<dirOut> foldersOnly(const std::vector<beFile>& files, std::string_view parent) {
  std::vector<dirOut> dirs;
  for (const auto& f : files) {
    // Only the entry's characters are lowercased, because the literal is already lowercase;
    // ranges::equal also compares lengths, so "Folder" and "FOLDER" match and "folders" does not.
    bool folder = std::ranges::equal(f.Type, std::string_view("folder"),
                                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    if (!folder || f.Name.starts_with('.')) continue;
    // An empty parent gives the bare name, which keeps listings of the top level relative. An
    // empty name gives the parent alone. Otherwise the parent and the name are joined with "/".
    std::string joined = parent.empty() ? f.Name : f.Name.empty() ? std::string(parent) : std::string(parent) + "/" + f.Name;
    // An empty join stays empty and is not passed through CleanPosix.
    dirs.push_back({f.Name, joined.empty() ? joined : core::paths::CleanPosix(joined)});
  }
  return dirs;
}

// "D:\\Backups", "E:" and "vol\\x" all count as Windows; "/volume1" and "share" do not.
bool WindowsServerPath(std::string_view first) {
  return first.find('\\') != std::string_view::npos || (first.size() >= 2 && first[1] == ':');
}

// Example: {"/volume1/backups/", "", "Documents"} trims to "volume1/backups" and "Documents",
// drops the empty part, and because the untrimmed first part begins with "/" gives
// "/volume1/backups/Documents". If every part trims to nothing, as with {"//", "\\", ""}, the
// result is "".
std::string joinServerPath(const std::vector<std::string_view>& parts) {
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  std::vector<std::string_view> kept;
  for (auto p : parts) {
    while (!p.empty() && isSep(p.front())) p.remove_prefix(1);
    while (!p.empty() && isSep(p.back())) p.remove_suffix(1);
    if (!p.empty()) kept.push_back(p);
  }
  if (kept.empty()) return "";
  // The untrimmed first part decides the form, because trimming would strip the leading "/" that
  // marks an absolute slash path. parts is non-empty here, since kept is.
  const std::string_view first = parts.front();
  const char sep = WindowsServerPath(first) ? '\\' : '/';
  // Only a slash-separated destination gets a leading separator back; a Windows one starts with
  // its drive letter as given.
  std::string out = sep == '/' && first.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += sep;
    out += kept[i];
  }
  return out;
}

namespace {

// A console read decoded into `target`, failing as the console operations do on a bad body.
template <typename T>
core::Status consoleRead(const Call& call, const std::string& url, std::string_view token, T& target) {
  // A transport or status failure is passed on unchanged; the handlers answer either kind of
  // failure with 502.
  auto body = cloud::GetAuthed(call.Req.Ctx, url, token);
  if (!body) return core::Fail(body.error());
  // A body that does not decode is wrapped with the decoder's message, so the UI can tell a bad
  // console answer from an unreachable console.
  if (auto s = core::DecodeJSON(*body, target); !s)
    return core::Fail(core::Wrapf(s.error(), "invalid response from Corvane: {}", s.error()));
  return {};
}

namespace fs = std::filesystem;

// Longer paths name nothing on any file system we back up to or from.
constexpr std::size_t kMaxPathLength = 4096;

// One volume of a server device, as the console's sources endpoint reports it.
struct beSource {
  std::string Name;
  std::string Path;
  bool Shared = false;
};

core::Status Decode(const core::Json& j, beSource& out) {
  return core::ObjectReader(j).Field("name", out.Name).Field("path", out.Path).Field("shared", out.Shared).Done();
}

// The body of /api/devices/{id}/sources.
struct sourcesResponse {
  std::vector<beSource> Sources;
};

core::Status Decode(const core::Json& j, sourcesResponse& out) {
  return core::ObjectReader(j).Field("sources", out.Sources).Done();
}

// The POST body of a new backup. wellFormed checks the form of each field, and
// handleCreateWANBackup then checks which fields are present.
struct createWANBackupRequest {
  std::string ServerDeviceID;
  std::string OrgID;
  std::string SourcePath;
  std::string VolumePath;
  std::string RelPath;
};

// Trailing slashes are trimmed so that appending "/api/..." gives no doubled "/".
std::string consoleBase(const Deps& deps) {
  std::string base = deps.Cfg->ResolvedBackendURL();
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// A fresh console token, or the 401 answer already given.
std::optional<std::string> token(Call& call, const Deps& deps) {
  // On failure the 401 is already written, and the caller must return without writing again.
  auto t = cloud::FreshAccessToken(call.Req.Ctx, *deps.Cfg);
  if (!t) {
    jsonError(call.Res, "no Corvane account is connected: " + t.error().message(), 401);
    return std::nullopt;
  }
  return *t;
}

// The same rule is used for query values and for server paths: at most kMaxPathLength bytes and no
// control characters.
bool usableText(std::string_view s) { return s.size() <= kMaxPathLength && !core::paths::HasControlChar(s); }

// A value that is given must have the form of what it names; empty ones are the next check's.
bool wellFormed(const createWANBackupRequest& r) {
  // An empty ID passes here, so that the missing-field check can report it with its own message.
  auto id = [](const std::string& v) { return v.empty() || wan::ValidConsoleID(v); };
  // A "\" means nothing on a slash-separated server but a separator to anything that reads the
  // path the Windows way.
  const bool slashServer = !WindowsServerPath(r.VolumePath);
  auto serverPath = [&](const std::string& v) {
    return usableText(v) && !wan::HasParentElement(v) && !(slashServer && v.find('\\') != std::string::npos);
  };
  // SourcePath is only length-checked here; existingSourceFolder checks it fully once it is known
  // to be present.
  return id(r.ServerDeviceID) && id(r.OrgID) && serverPath(r.VolumePath) && serverPath(r.RelPath) &&
         r.SourcePath.size() <= kMaxPathLength;
}

// An existing local folder, named so that the server gets the same folder name this computer
// shows: absolute, without ".." or control characters, and with the same last element under
// Windows rules as under this platform's.
bool existingSourceFolder(const std::string& p) {
  if (!wan::UsableLocalPath(p)) return false;
  // Separators are removed before the comparison, so a trailing separator that one rule keeps and
  // the other drops does not count as a difference.
  auto bare = [](std::string s) {
    std::erase_if(s, [](char c) { return c == '/' || c == '\\'; });
    return s;
  };
  // The server folder is named with BaseWindows in handleCreateWANBackup, so a path whose last
  // element reads differently under this platform's rules is refused.
  if (bare(core::paths::BaseWindows(p)) != bare(platform::localpath::Base(p))) return false;
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path return false instead of throwing.
  return fs::is_directory(p, ec);
}

void handleWANServers(Call& call, const Deps& deps) {
  auto t = token(call, deps);
  if (!t) return;
  auto servers = cloud::FetchServers(call.Req.Ctx, deps.Cfg->ResolvedBackendURL(), *t);
  // A console failure is reported as 502, keeping it apart from the 401 for a missing account.
  if (!servers) return jsonError(call.Res, servers.error().message(), 502);
  jsonOK(call.Res, core::OrderedJson{{"servers", cloud::ToJSON(*servers)}});
}

void handleWANVolumes(Call& call, const Deps& deps) {
  std::string device = call.Req.Query("device_id");
  // An ID that no device can have is as good as none.
  if (!config::ValidDeviceID(device)) return jsonError(call.Res, "device_id is required", 400);
  auto t = token(call, deps);
  if (!t) return;
  sourcesResponse answer;
  // The device ID is path-escaped, even though it has already passed ValidDeviceID.
  std::string url = consoleBase(deps) + "/api/devices/" + core::PathEscape(device) + "/sources";
  if (auto s = consoleRead(call, url, *t, answer); !s)
    return jsonError(call.Res, s.error().message(), 502);
  // The list starts as an explicit array, so a device with no sources gives [] rather than null.
  core::OrderedJson volumes = core::OrderedJson::array();
  for (const auto& src : answer.Sources)
    volumes.push_back(core::OrderedJson{{"name", src.Name}, {"shared", src.Shared}, {"path", src.Path}});
  jsonOK(call.Res, core::OrderedJson{{"volumes", volumes}});
}

void handleWANBrowse(Call& call, const Deps& deps) {
  std::string device = call.Req.Query("device_id");
  std::string source = call.Req.Query("source");
  std::string path = call.Req.Query("path");
  // All bad inputs get one message. A ".." element is refused before the console is asked, and an
  // empty path means the top level.
  if (!config::ValidDeviceID(device) || source.empty() || !usableText(source) || !usableText(path) ||
      wan::HasParentElement(path))
    return jsonError(call.Res, "device_id and source are required", 400);
  auto t = token(call, deps);
  if (!t) return;
  std::vector<beFile> files;
  std::string url = consoleBase(deps) + "/api/files?device_id=" + core::QueryEscape(device) +
                    "&source=" + core::QueryEscape(source) + "&path=" + core::QueryEscape(path.empty() ? "/" : path);
  if (auto s = consoleRead(call, url, *t, files); !s)
    return jsonError(call.Res, s.error().message(), 502);
  core::OrderedJson dirs = core::OrderedJson::array();
  for (const auto& d : foldersOnly(files, path)) dirs.push_back(core::OrderedJson{{"name", d.Name}, {"path", d.Path}});
  jsonOK(call.Res, core::OrderedJson{{"dirs", dirs}, {"path", path}});
}

void handleListWANBackups(Call& call, const Deps& deps) {
  auto t = token(call, deps);
  if (!t) return;
  // The listing comes from the WAN loop with this request's token, and any failure is a 502.
  auto backups = deps.WAN->List(call.Req.Ctx, *t);
  if (!backups) return jsonError(call.Res, backups.error().message(), 502);
  jsonOK(call.Res, core::OrderedJson{{"backups", cloud::ToJSON(*backups)}});
}

void handleCreateWANBackup(Call& call, const Deps& deps) {
  createWANBackupRequest r;
  auto body = core::ParseJSON(call.Req.Body);
  // wellFormed runs before the required-field check, so a malformed value gives "invalid request
  // body" even when other fields are missing.
  if (!body || !core::ObjectReader(*body)
                    .Field("server_device_id", r.ServerDeviceID)
                    .Field("org_id", r.OrgID)
                    .Field("source_path", r.SourcePath)
                    .Field("volume_path", r.VolumePath)
                    .Field("rel_path", r.RelPath)
                    .Done() ||
      !wellFormed(r))
    return jsonError(call.Res, "invalid request body", 400);
  // RelPath alone may be empty: the backup then goes straight under the volume.
  if (r.ServerDeviceID.empty() || r.OrgID.empty() || r.SourcePath.empty() || r.VolumePath.empty())
    return jsonError(call.Res, "server_device_id, org_id, source_path and volume_path are required", 400);
  // Every local check happens before the token is fetched, so a bad request is answered with 400
  // without contacting the console.
  if (!existingSourceFolder(r.SourcePath)) return jsonError(call.Res, "that folder does not exist on this computer", 400);
  auto t = token(call, deps);
  if (!t) return;
  // The console needs this computer's machine ID for the backup, and EnsureRegistered returns it
  // for the given organisation.
  auto machineID = deps.WAN->EnsureRegistered(call.Req.Ctx, r.OrgID);
  if (!machineID) return jsonError(call.Res, machineID.error().message(), 502);
  // Example: volume "/volume1/backups", rel "clients/pc1" and source "C:\\Work" give folder "Work"
  // and destination "/volume1/backups/clients/pc1/Work". A drive root yields an empty name, which
  // joinServerPath drops.
  const std::string folderName = core::paths::BaseWindows(r.SourcePath);
  const std::string destination = joinServerPath({r.VolumePath, r.RelPath, folderName});
  auto created = cloud::CreateBackup(call.Req.Ctx, deps.Cfg->ResolvedBackendURL(), *t, r.ServerDeviceID, *machineID,
                                     r.SourcePath, destination, true);
  if (!created) return jsonError(call.Res, created.error().message(), 502);
  // The loop is woken only after the console has accepted the backup; a failed create leaves it
  // undisturbed.
  deps.WAN->Poke();
  jsonOK(call.Res, cloud::ToJSON(*created));
}

void handleDeleteWANBackup(Call& call, const Deps& deps) {
  std::string id = call.Param("id");
  // An ID of the wrong form is refused before any token or console call.
  if (!wan::ValidConsoleID(id)) return jsonError(call.Res, "backup id is required", 400);
  auto t = token(call, deps);
  if (!t) return;
  if (auto s = cloud::DeleteBackup(call.Req.Ctx, deps.Cfg->ResolvedBackendURL(), *t, id); !s)
    return jsonError(call.Res, s.error().message(), 502);
  // As with create, the loop is woken only after the console confirms the delete.
  deps.WAN->Poke();
  jsonOK(call.Res, core::Json{{"status", "ok"}});
}

}  // namespace

// Each handler captures deps by reference, so deps must outlive the router. The server, volume and
// browse routes need only the console and are always added; the backup routes also need deps.WAN.
void RegisterWANRoutes(Router& r, const Deps& deps) {
  r.Add("GET", "/api/wan/servers", Access::Protected, [&deps](Call& c) { handleWANServers(c, deps); });
  r.Add("GET", "/api/wan/volumes", Access::Protected, [&deps](Call& c) { handleWANVolumes(c, deps); });
  r.Add("GET", "/api/wan/browse", Access::Protected, [&deps](Call& c) { handleWANBrowse(c, deps); });
  // The backups live in the console, and the loop's list of registrations is what finds them.
  if (deps.WAN == nullptr) return;
  r.Add("GET", "/api/wan/backups", Access::Protected, [&deps](Call& c) { handleListWANBackups(c, deps); });
  r.Add("POST", "/api/wan/backups", Access::Protected, [&deps](Call& c) { handleCreateWANBackup(c, deps); });
  r.Add("DELETE", "/api/wan/backups/{id}", Access::Protected, [&deps](Call& c) { handleDeleteWANBackup(c, deps); });
}

}  // namespace api
