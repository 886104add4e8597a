/*
 * Tests the version and reachability endpoints through a router that has a signed-in configuration
 * and a bearer token minted from it. One loopback peer serves as both the console and the
 * internet-check target. It answers every GET with the status set for the case and records each
 * path it is asked for.
 */
#include <thread>

#include <gtest/gtest.h>

#include "api/api.h"
#include "api/test_support.h"
#include "core/test_loopback_server.h"

namespace api {
namespace {

using namespace api::testing;

// A loopback peer whose answer to every GET is set per case.
class Peer : public core::testing::LoopbackServer {
 public:
  Peer() {
    srv.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      paths.push_back(req.path);
      res.status = Status;
      // Only 3xx statuses get a Location, so the 302 case is a real redirect that the checks
      // report as their answer without following it.
      if (Status / 100 == 3) res.set_header("Location", "/elsewhere");
    });
    Start();
  }

  int Status = 200;
  std::vector<std::string> paths;
};

// Expects 200 even for unreachable or failing peers, since these endpoints report problems as
// false and never as an error status.
core::Json GetJSON(const Router& r, const std::string& path, const std::string& token) {
  auto res = Do(r, "GET", path, Bearer(token));
  EXPECT_EQ(res.Status, 200) << path;
  return core::Json::parse(res.Body);
}

TEST(StatusEndpoints, ReachabilityAnswers) {
  Peer peer;
  config::testing::TempDir dir;
  auto cfg = SignedInConfig(dir);
  Deps deps{.Cfg = cfg, .Version = "1.0.2", .InternetCheckURL = peer.base() + "/generate_204"};
  auto router = NewRouter(deps);
  std::string token = *mintLocalSession(*cfg);

  struct Case {
    int Status;
    bool healthy, connected;
  };
  // Console health means any status from 1 to 499, so 404 and 302 count as healthy. The internet
  // check accepts only 204 and 200. 503 fails both.
  for (const Case c : {Case{204, true, true}, Case{200, true, true}, Case{404, true, false},
                       Case{302, true, false}, Case{503, false, false}}) {
    peer.Status = c.Status;
    {
      std::unique_lock lk(*cfg);
      cfg->BackendURL = peer.base() + "/console/base";
    }
    auto console = GetJSON(*router, "/api/console", token);
    EXPECT_EQ(console["healthy"], c.healthy) << c.Status;
    EXPECT_EQ(console["domain"], "127.0.0.1:" + std::to_string(peer.port) + "/console/base");
    EXPECT_EQ(GetJSON(*router, "/api/internet", token)["connected"], c.connected) << c.Status;
  }
  // Within each case the console is checked first and the internet check last, so the first and
  // last recorded paths show the URL each check used.
  EXPECT_EQ(peer.paths.back(), "/generate_204");
  EXPECT_EQ(peer.paths.front(), "/console/base");

  // Nobody listening: both checks answer false rather than failing.
  {
    std::unique_lock lk(*cfg);
    // Nothing listens on port 1, so the request fails and healthy comes back false.
    cfg->BackendURL = "http://127.0.0.1:1";
  }
  EXPECT_EQ(GetJSON(*router, "/api/console", token), (core::Json{{"domain", "127.0.0.1:1"}, {"healthy", false}}));
}

TEST(StatusEndpoints, VersionPrefersTheInstalledVersion) {
  config::testing::TempDir dir;
  auto cfg = SignedInConfig(dir);
  Deps deps{.Cfg = cfg, .Version = "1.0.2"};
  auto router = NewRouter(deps);
  std::string token = *mintLocalSession(*cfg);
  // The written configuration sets no installer version, so Deps.Version is the answer.
  EXPECT_EQ(GetJSON(*router, "/api/version", token)["version"], "1.0.2");
  {
    std::unique_lock lk(*cfg);
    cfg->InstallerVersion = "1.0.9";
  }
  EXPECT_EQ(GetJSON(*router, "/api/version", token), (core::Json{{"app_dir", dir.str()}, {"version", "1.0.9"}}));
}

}  // namespace
}  // namespace api
