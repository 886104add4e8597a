// Settings endpoints: the bandwidth limit of LAN copies, kept in .client.yaml. A value is
// checked before it is stored, so that no stored value can make every copy fail; the next copy
// uses it.
#include <mutex>
#include <shared_mutex>

#include "api/api.h"
#include "lan/copy_options.h"

namespace api {
namespace {

constexpr std::string_view kBandwidthKey = "lan_bandwidth_limit";

void handleGetBandwidth(Call& call, const Deps& deps) {
  std::string limit;
  {
    std::shared_lock lk(*deps.Cfg);
    limit = deps.Cfg->LANBandwidthLimit;
  }
  jsonOK(call.Res, core::Json{{kBandwidthKey, limit}});
}

void handleSetBandwidth(Call& call, const Deps& deps) {
  auto body = core::ParseJSON(call.Req.Body);
  std::string limit;
  if (!body || !body->is_object() || !body->contains(kBandwidthKey) ||
      !core::ObjectReader(*body).Field(kBandwidthKey, limit).Done())
    return jsonError(call.Res, "invalid request body", 400);
  if (auto s = lan::ValidateBandwidthLimit(limit); !s)
    return jsonError(call.Res, "invalid bandwidth limit: " + s.error().message(), 400);
  std::string before;
  {
    std::unique_lock lk(*deps.Cfg);
    before = std::exchange(deps.Cfg->LANBandwidthLimit, limit);
  }
  if (auto s = deps.Cfg->Save(); !s) {
    // The file kept the old value; so does the running program.
    std::unique_lock lk(*deps.Cfg);
    if (deps.Cfg->LANBandwidthLimit == limit) deps.Cfg->LANBandwidthLimit = before;
    return jsonError(call.Res, "failed to save settings: " + s.error().message(), 500);
  }
  jsonOK(call.Res, core::Json{{kBandwidthKey, limit}});
}

}  // namespace

void RegisterSettingsRoutes(Router& r, const Deps& deps) {
  r.Add("GET", "/api/settings/bandwidth", Access::Protected, [&deps](Call& c) { handleGetBandwidth(c, deps); });
  r.Add("PUT", "/api/settings/bandwidth", Access::Protected, [&deps](Call& c) { handleSetBandwidth(c, deps); });
}

}  // namespace api
