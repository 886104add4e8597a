// Version and reachability endpoints. They never fail: an unreachable peer reads as false.
#include "api/api.h"

namespace api {
namespace {

void handleVersion(Call& call, const Deps& deps) {
  const std::string installed = deps.Cfg->Get(&config::Config::InstallerVersion);
  jsonOK(call.Res, core::Json{{"version", installed.empty() ? deps.Version : installed},
                              {"app_dir", deps.Cfg->AppDir}});
}

// The console address without its scheme; a port or path stays.
std::string DomainOf(const std::string& base) {
  for (std::string_view prefix : {"https://", "http://"}) {
    if (base.size() > prefix.size() && base.starts_with(prefix)) return base.substr(prefix.size());
  }
  return base;
}

void handleConsoleCheck(Call& call, const Deps& deps, const core::HttpClient& client) {
  std::string base = deps.Cfg->ResolvedBackendURL();
  auto r = client.Do(call.Req.Ctx, {"GET", base});
  bool healthy = r && r->Status > 0 && r->Status < 500;
  jsonOK(call.Res, core::Json{{"domain", DomainOf(base)}, {"healthy", healthy}});
}

void handleInternetCheck(Call& call, const std::string& url, const core::HttpClient& client) {
  auto r = client.Do(call.Req.Ctx, {"GET", url});
  bool connected = r && (r->Status == 204 || r->Status == 200);
  jsonOK(call.Res, core::Json{{"connected", connected}});
}

}  // namespace

void RegisterStatusRoutes(Router& r, const Deps& deps) {
  // Two clients for the whole process: 5 seconds per check, and the first answer (a redirect
  // included) is the result.
  auto console = std::make_shared<core::HttpClient>(core::HttpClient::Options{.Timeout = std::chrono::seconds(5)});
  auto internet = std::make_shared<core::HttpClient>(core::HttpClient::Options{.Timeout = std::chrono::seconds(5)});
  r.Add("GET", "/api/version", Access::Protected, [&deps](Call& c) { handleVersion(c, deps); });
  r.Add("GET", "/api/console", Access::Protected, [&deps, console](Call& c) { handleConsoleCheck(c, deps, *console); });
  r.Add("GET", "/api/internet", Access::Protected,
        [url = deps.InternetCheckURL, internet](Call& c) { handleInternetCheck(c, url, *internet); });
}

}  // namespace api
