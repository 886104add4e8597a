// Builds the local HTTP API: everything the endpoint handlers need, and the route table.
#pragma once

#include <memory>
#include <string>

#include "api/router.h"
#include "config/config.h"
#include "core/http_client.h"

namespace api {

// A public address that answers 204 whenever the internet is reachable.
inline constexpr std::string_view kConnectivityCheckURL = "http://connectivitycheck.gstatic.com/generate_204";

// What the handlers are given. It must outlive the Router built from it.
struct Deps {
  std::shared_ptr<config::Config> cfg;
  std::string version;
  std::string internetCheckURL = std::string(kConnectivityCheckURL);
};

std::unique_ptr<Router> NewRouter(const Deps& deps);

// Each group of endpoints adds its own routes.
void RegisterStatusRoutes(Router& r, const Deps& deps);
void RegisterAuthRoutes(Router& r, const Deps& deps);

}  // namespace api
