// Server, connection and destination endpoints: the console's server list, the LAN scan marked
// with what the console allows, connecting to a server after it accepted the user's token, and
// the destination listings passed through from the connected server.
#include <map>
#include <set>

#include "api/api.h"
#include "api/handlers.h"
#include "cloud/session.h"
#include "config/connected_servers.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "discovery/discovery.h"
#include "lan/server_api.h"

namespace api {
namespace {

// The same limit used for other requests to LAN servers, applied to each proxied destination
// request.
constexpr auto kServerTimeout = lan::kServerRequestTimeout;

// Serves both GET /api/servers and POST /api/servers/refresh. An ended session answers 401 so the
// client can ask for sign-in again; any other fetch failure answers 502.
void serveServerMap(Call& call, const Deps& deps) {
  auto servers = cloud::FetchServerMap(call.Req.Ctx, *deps.Cfg);
  if (!servers) {
    if (core::Is(servers.error(), cloud::ErrSessionEnded))
      return jsonError(call.Res, "your session has ended — please sign in again", 401);
    return jsonError(call.Res, servers.error().message(), 502);
  }
  jsonOK(call.Res, core::OrderedJson{{"servers", cloud::ToJSON(*servers)}});
}

// A failed LAN scan answers 500. The console's list is then fetched only to mark entries. If that
// fetch fails, the scan is still returned with every entry unauthorized, and authorization_checked
// false tells the client the marks were never checked.
void handleDiscoverServers(Call& call, const Deps& deps) {
  auto found = deps.Discover(call.Req.Ctx, discovery::kDefaultBrowseDuration);
  if (!found) return jsonError(call.Res, "discovery failed: " + found.error().message(), 500);

  // Keyed by device ID; insert_or_assign keeps the last listing of a repeated ID.
  std::map<std::string, cloud::Server> console;
  bool checked = false;
  if (auto listed = cloud::FetchServerMap(call.Req.Ctx, *deps.Cfg); listed) {
    checked = true;
    for (const auto& s : *listed) {
      // Listed servers without a device ID could never match a discovered one, so they are left
      // out.
      if (!s.DeviceID.empty()) console.insert_or_assign(s.DeviceID, s);
    }
  } else {
    core::Logf("warn: discovery: could not check authorization: {}", listed.error());
  }

  core::OrderedJson list = core::OrderedJson::array();
  std::set<std::string> seen;
  for (const auto& s : *found) {
    // A repeated device ID keeps only its first sighting. Entries without an ID are all kept,
    // since nothing ties them together.
    if (!s.DeviceID.empty() && !seen.insert(s.DeviceID).second) continue;
    core::OrderedJson entry = discovery::ToJSON(s);
    // An empty ID is never looked up, so such an entry is always marked unauthorized.
    auto match = s.DeviceID.empty() ? console.end() : console.find(s.DeviceID);
    entry["authorized"] = match != console.end();
    if (match != console.end()) {
      // role and org_name appear only when the console gave them; otherwise the keys are absent
      // rather than empty strings.
      if (!match->second.Role.empty()) entry["role"] = match->second.Role;
      if (!match->second.Org.Name.empty()) entry["org_name"] = match->second.Org.Name;
    }
    list.push_back(std::move(entry));
  }
  core::OrderedJson reply;
  reply["servers"] = std::move(list);
  reply["authorization_checked"] = checked;
  jsonOK(call.Res, reply);
}

// The checks run in order: body, required fields, device ID format, a fresh token, then the server
// itself checks that token. The connection is saved only after all of them pass, so a server that
// refuses access leaves no saved entry.
void handleConnect(Call& call, const Deps& deps) {
  std::string device, name, host;
  int port = 0;
  auto body = core::ParseJSON(call.Req.Body);
  if (!body || !core::ObjectReader(*body).Field("device_id", device).Field("name", name).Field("host", host)
                    .Field("port", port).Done())
    return jsonError(call.Res, "invalid request body", 400);
  // An absent port reads as 0, so 0 counts as missing.
  if (device.empty() || host.empty() || port == 0)
    return jsonError(call.Res, "device_id, host, and port are required", 400);
  if (!config::ValidDeviceID(device)) return jsonError(call.Res, "invalid device_id", 400);
  auto token = cloud::FreshAccessToken(call.Req.Ctx, *deps.Cfg);
  if (!token) return jsonError(call.Res, "no Corvane account is connected: " + token.error().message(), 401);
  // A refusal from the server answers 403 with the server's own message.
  if (auto ok = lan::validateSyncAccess(call.Req.Ctx, host, port, *token); !ok) return jsonError(call.Res, ok.error().message(), 403);
  // Saved with the current time in RFC 3339 form.
  if (auto s = config::AddConnectedServer(deps.Cfg->AppDir, device, name, host, port, core::NowRFC3339()); !s)
    return jsonError(call.Res, "could not save connection: " + s.error().message(), 500);
  jsonOK(call.Res, core::Json{{"connected", true}});
}

void handleListConnections(Call& call, const Deps& deps) {
  auto servers = config::LoadConnectedServers(deps.Cfg->AppDir);
  if (!servers) return jsonError(call.Res, "could not load connections: " + servers.error().message(), 500);
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& s : *servers) list.push_back(config::ToJSON(s));
  jsonOK(call.Res, core::OrderedJson{{"servers", list}});
}

void handleDisconnect(Call& call, const Deps& deps) {
  std::string device = call.Param("deviceId");
  // The ID comes from the {deviceId} route segment; an empty one is rejected before any file is
  // touched.
  if (device.empty()) return jsonError(call.Res, "device id is required", 400);
  if (auto s = config::RemoveConnectedServer(deps.Cfg->AppDir, device); !s)
    return jsonError(call.Res, "could not remove connection: " + s.error().message(), 500);
  jsonOK(call.Res, core::Json{{"disconnected", true}});
}

// Passes the server's status and JSON through; only its JSON body is taken, no other header.
void proxyGet(Call& call, const std::string& url) {
  core::HttpClient client({.Timeout = kServerTimeout});
  auto res = client.Do(call.Req.Ctx, {"GET", url});
  if (!res) return jsonError(call.Res, "could not reach the server: " + res.error().message(), 502);
  // Checked, then passed on as the bytes came: never re-encoded, whatever the server nests.
  if (!core::ParseJSON(res->Body)) return jsonError(call.Res, "invalid response from server", 502);
  call.Res.Status = static_cast<int>(res->Status);
  SetBody(call.Res, std::move(res->Body), "application/json");
}

// Resolves the connected server and a fresh token; answers the failure itself.
std::optional<std::pair<config::ConnectedServer, std::string>> Target(Call& call, const Deps& deps,
                                                                      const std::string& device) {
  auto server = resolveConnectedServer(deps.Cfg->AppDir, device);
  if (!server) {
    jsonError(call.Res, server.error().message(), 404);
    return std::nullopt;
  }
  auto token = cloud::FreshAccessToken(call.Req.Ctx, *deps.Cfg);
  if (!token) {
    jsonError(call.Res, "no Corvane account is connected: " + token.error().message(), 401);
    return std::nullopt;
  }
  return std::pair{*server, *token};
}

void handleDestinationVolumes(Call& call, const Deps& deps) {
  std::string device = call.Req.Query("device_id");
  if (device.empty()) return jsonError(call.Res, "device_id is required", 400);
  auto t = Target(call, deps, device);
  if (!t) return;
  // The token is query-escaped because it travels in the URL.
  proxyGet(call, fmt::format("http://{}:{}/api/sync/volumes?access_token={}", t->first.Host, t->first.Port,
                             core::QueryEscape(t->second)));
}

void handleDestinationBrowse(Call& call, const Deps& deps) {
  std::string device = call.Req.Query("device_id");
  std::string source = call.Req.Query("source");
  // path is optional; an empty one is sent as an empty path= value.
  std::string path = call.Req.Query("path");
  if (device.empty() || source.empty()) return jsonError(call.Res, "device_id and source are required", 400);
  auto t = Target(call, deps, device);
  if (!t) return;
  proxyGet(call, fmt::format("http://{}:{}/api/sync/browse?access_token={}&source={}&path={}", t->first.Host,
                             t->first.Port, core::QueryEscape(t->second), core::QueryEscape(source),
                             core::QueryEscape(path)));
}

}  // namespace

// Each lambda holds a reference to deps, so deps must outlive the router. Every route here is
// registered with Access::Protected.
void RegisterServerRoutes(Router& r, const Deps& deps) {
  r.Add("GET", "/api/servers", Access::Protected, [&deps](Call& c) { serveServerMap(c, deps); });
  r.Add("POST", "/api/servers/refresh", Access::Protected, [&deps](Call& c) { serveServerMap(c, deps); });
  r.Add("GET", "/api/discovery/servers", Access::Protected, [&deps](Call& c) { handleDiscoverServers(c, deps); });
  r.Add("POST", "/api/connect", Access::Protected, [&deps](Call& c) { handleConnect(c, deps); });
  r.Add("GET", "/api/connections", Access::Protected, [&deps](Call& c) { handleListConnections(c, deps); });
  r.Add("DELETE", "/api/connections/{deviceId}", Access::Protected, [&deps](Call& c) { handleDisconnect(c, deps); });
  r.Add("GET", "/api/destination/volumes", Access::Protected, [&deps](Call& c) { handleDestinationVolumes(c, deps); });
  r.Add("GET", "/api/destination/browse", Access::Protected, [&deps](Call& c) { handleDestinationBrowse(c, deps); });
}

}  // namespace api
