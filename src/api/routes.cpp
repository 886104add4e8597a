/*
 * Builds one Router over the shared configuration and lets each area of the API add its routes to
 * it.
 */
#include "api/api.h"

namespace api {

std::unique_ptr<Router> NewRouter(const Deps& deps) {
  auto r = std::make_unique<Router>(deps.Cfg);
  RegisterStatusRoutes(*r, deps);
  RegisterFolderRoutes(*r, deps);
  RegisterServerRoutes(*r, deps);
  RegisterAuthRoutes(*r, deps);
  RegisterUpgradeRoutes(*r, deps);
  RegisterWANRoutes(*r, deps);
  RegisterSettingsRoutes(*r, deps);
  return r;
}

}  // namespace api
