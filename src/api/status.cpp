// Version and reachability endpoints. They never fail: an unreachable peer reads as false.
#include "api/api.h"

namespace api {
namespace {

void handleVersion(Call& call, const Deps& deps) {
  std::string installed;
  {
    std::shared_lock lk(*deps.cfg);
    installed = deps.cfg->InstallerVersion;
  }
  jsonOK(call.res, core::Json{{"version", installed.empty() ? deps.version : installed},
                              {"app_dir", deps.cfg->AppDir}});
}

// The console address without its scheme; a port or path stays.
std::string DomainOf(const std::string& base) {
  for (std::string_view prefix : {"https://", "http://"}) {
    if (base.size() > prefix.size() && base.starts_with(prefix)) return base.substr(prefix.size());
  }
  return base;
}

void handleConsoleCheck(Call& call, const Deps& deps, const core::HttpClient& client) {
  std::string base = deps.cfg->ResolvedBackendURL();
  auto r = client.Do(call.req.ctx, {"GET", base});
  bool healthy = r && r->status > 0 && r->status < 500;
  jsonOK(call.res, core::Json{{"domain", DomainOf(base)}, {"healthy", healthy}});
}

void handleInternetCheck(Call& call, const std::string& url, const core::HttpClient& client) {
  auto r = client.Do(call.req.ctx, {"GET", url});
  bool connected = r && (r->status == 204 || r->status == 200);
  jsonOK(call.res, core::Json{{"connected", connected}});
}

}  // namespace

void RegisterStatusRoutes(Router& r, const Deps& deps) {
  // Two clients for the whole process: 5 seconds per check, and the first answer (a redirect
  // included) is the result.
  auto console = std::make_shared<core::HttpClient>(core::HttpClient::Options{.timeout = std::chrono::seconds(5)});
  auto internet = std::make_shared<core::HttpClient>(core::HttpClient::Options{.timeout = std::chrono::seconds(5)});
  r.Add("GET", "/api/version", Access::Protected, [&deps](Call& c) { handleVersion(c, deps); });
  r.Add("GET", "/api/console", Access::Protected, [&deps, console](Call& c) { handleConsoleCheck(c, deps, *console); });
  r.Add("GET", "/api/internet", Access::Protected,
        [url = deps.internetCheckURL, internet](Call& c) { handleInternetCheck(c, url, *internet); });
}

}  // namespace api
