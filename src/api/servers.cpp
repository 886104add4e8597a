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

namespace api {
namespace {

constexpr auto kServerTimeout = std::chrono::seconds(15);

void serveServerMap(Call& call, const Deps& deps) {
  auto servers = cloud::FetchServerMap(call.req.ctx, *deps.cfg);
  if (!servers) {
    if (core::Is(servers.error(), cloud::ErrSessionEnded))
      return jsonError(call.res, "your session has ended — please sign in again", 401);
    return jsonError(call.res, servers.error().message(), 502);
  }
  jsonOK(call.res, core::OrderedJson{{"servers", cloud::ToJSON(*servers)}});
}

void handleDiscoverServers(Call& call, const Deps& deps) {
  auto found = deps.discover(call.req.ctx, discovery::kDefaultBrowseDuration);
  if (!found) return jsonError(call.res, "discovery failed: " + found.error().message(), 500);

  std::map<std::string, cloud::Server> console;
  bool checked = false;
  if (auto listed = cloud::FetchServerMap(call.req.ctx, *deps.cfg); listed) {
    checked = true;
    for (const auto& s : *listed) {
      if (!s.DeviceID.empty()) console.insert_or_assign(s.DeviceID, s);
    }
  } else {
    core::Logf("warn: discovery: could not check authorization: {}", listed.error());
  }

  core::OrderedJson list = core::OrderedJson::array();
  std::set<std::string> seen;
  for (const auto& s : *found) {
    if (!s.DeviceID.empty() && !seen.insert(s.DeviceID).second) continue;
    core::OrderedJson entry = discovery::ToJSON(s);
    auto match = s.DeviceID.empty() ? console.end() : console.find(s.DeviceID);
    entry["authorized"] = match != console.end();
    if (match != console.end()) {
      if (!match->second.Role.empty()) entry["role"] = match->second.Role;
      if (!match->second.Org.Name.empty()) entry["org_name"] = match->second.Org.Name;
    }
    list.push_back(std::move(entry));
  }
  core::OrderedJson reply;
  reply["servers"] = std::move(list);
  reply["authorization_checked"] = checked;
  jsonOK(call.res, reply);
}

// The connect-time access check: the server must accept the user's console access token.
core::Status validateSyncAccess(const core::Context& ctx, const std::string& host, int port, const std::string& token) {
  core::HttpClient client({.timeout = kServerTimeout});
  core::HttpRequest req{"POST", fmt::format("http://{}:{}/api/sync/authorize", host, port),
                        {{"Content-Type", "application/json"}},
                        core::EncodeJSON(core::OrderedJson{{"access_token", token}})};
  auto res = client.Do(ctx, req);
  if (!res) return core::Fail(core::Wrapf(res.error(), "could not reach the server: {}", res.error()));
  if (res->status == 200) return {};
  std::string message;
  if (auto j = core::ParseJSON(res->body); j && j->is_object()) (void)core::ObjectReader(*j).Field("error", message).Done();
  if (message.empty()) message = fmt::format("server rejected the connection (HTTP {})", res->status);
  message = core::PeerText(message);
  return core::Fail(message);
}

void handleConnect(Call& call, const Deps& deps) {
  std::string device, name, host;
  int port = 0;
  auto body = core::ParseJSON(call.req.body);
  if (!body || !core::ObjectReader(*body).Field("device_id", device).Field("name", name).Field("host", host)
                    .Field("port", port).Done())
    return jsonError(call.res, "invalid request body", 400);
  if (device.empty() || host.empty() || port == 0)
    return jsonError(call.res, "device_id, host, and port are required", 400);
  if (!config::ValidDeviceID(device)) return jsonError(call.res, "invalid device_id", 400);
  auto token = cloud::FreshAccessToken(call.req.ctx, *deps.cfg);
  if (!token) return jsonError(call.res, "no Corvane account is connected: " + token.error().message(), 401);
  if (auto ok = validateSyncAccess(call.req.ctx, host, port, *token); !ok) return jsonError(call.res, ok.error().message(), 403);
  if (auto s = config::AddConnectedServer(AppDir(deps), device, name, host, port, core::NowRFC3339()); !s)
    return jsonError(call.res, "could not save connection: " + s.error().message(), 500);
  jsonOK(call.res, core::Json{{"connected", true}});
}

void handleListConnections(Call& call, const Deps& deps) {
  auto servers = config::LoadConnectedServers(AppDir(deps));
  if (!servers) return jsonError(call.res, "could not load connections: " + servers.error().message(), 500);
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& s : *servers) list.push_back(config::ToJSON(s));
  jsonOK(call.res, core::OrderedJson{{"servers", list}});
}

void handleDisconnect(Call& call, const Deps& deps) {
  std::string device = call.Param("deviceId");
  if (device.empty()) return jsonError(call.res, "device id is required", 400);
  if (auto s = config::RemoveConnectedServer(AppDir(deps), device); !s)
    return jsonError(call.res, "could not remove connection: " + s.error().message(), 500);
  jsonOK(call.res, core::Json{{"disconnected", true}});
}

// Passes the server's status and JSON through; only its JSON body is taken, no other header.
void proxyGet(Call& call, const std::string& url) {
  core::HttpClient client({.timeout = kServerTimeout});
  auto res = client.Do(call.req.ctx, {"GET", url});
  if (!res) return jsonError(call.res, "could not reach the server: " + res.error().message(), 502);
  // Checked, then passed on as the bytes came: never re-encoded, whatever the server nests.
  if (!core::ParseJSON(res->body)) return jsonError(call.res, "invalid response from server", 502);
  call.res.status = static_cast<int>(res->status);
  SetBody(call.res, std::move(res->body), "application/json");
}

// Resolves the connected server and a fresh token; answers the failure itself.
std::optional<std::pair<config::ConnectedServer, std::string>> Target(Call& call, const Deps& deps,
                                                                      const std::string& device) {
  auto server = resolveConnectedServer(AppDir(deps), device);
  if (!server) {
    jsonError(call.res, server.error().message(), 404);
    return std::nullopt;
  }
  auto token = cloud::FreshAccessToken(call.req.ctx, *deps.cfg);
  if (!token) {
    jsonError(call.res, "no Corvane account is connected: " + token.error().message(), 401);
    return std::nullopt;
  }
  return std::pair{*server, *token};
}

void handleDestinationVolumes(Call& call, const Deps& deps) {
  std::string device = call.req.Query("device_id");
  if (device.empty()) return jsonError(call.res, "device_id is required", 400);
  auto t = Target(call, deps, device);
  if (!t) return;
  proxyGet(call, fmt::format("http://{}:{}/api/sync/volumes?access_token={}", t->first.Host, t->first.Port,
                             core::QueryEscape(t->second)));
}

void handleDestinationBrowse(Call& call, const Deps& deps) {
  std::string device = call.req.Query("device_id");
  std::string source = call.req.Query("source");
  std::string path = call.req.Query("path");
  if (device.empty() || source.empty()) return jsonError(call.res, "device_id and source are required", 400);
  auto t = Target(call, deps, device);
  if (!t) return;
  proxyGet(call, fmt::format("http://{}:{}/api/sync/browse?access_token={}&source={}&path={}", t->first.Host,
                             t->first.Port, core::QueryEscape(t->second), core::QueryEscape(source),
                             core::QueryEscape(path)));
}

}  // namespace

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
