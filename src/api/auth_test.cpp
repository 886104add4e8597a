#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/api.h"
#include "api/test_support.h"
#include "core/test_loopback_server.h"

namespace api {
namespace {

using namespace api::testing;

// A loopback console that knows one access token.
class FakeConsole : public core::testing::LoopbackServer {
 public:
  FakeConsole() {
    srv.Get("/api/users/me", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Bearer good") {
        res.status = 401;
        return;
      }
      res.set_content(R"({"id":"u-1","email":"a@example.com","name":"A"})", "application/json");
    });
    Start();
  }
};

// The state in the redirect address of a new status reply.
std::string StateOf(const Router& r) {
  std::string url = core::Json::parse(Do(r, "GET", "/api/auth/status").Body)["sign_in_url"];
  auto at = url.find("%3Fstate%3D");
  return at == std::string::npos ? std::string() : url.substr(at + 11);
}

std::string CompleteBody(const std::string& token, const std::string& state) {
  return core::Json{{"access_token", token}, {"refresh_token", "r"}, {"expires_at", "x"}, {"state", state}}.dump();
}

// A state is good for ten minutes and once; at most 32 are kept, and past that the newest is
// handed out again so that none a sign-in in progress carries is pushed out.
TEST(AuthEndpoints, SignInStatesExpireAndAreUsedOnce) {
  FakeConsole console;
  config::testing::TempDir dir;
  config::testing::WriteText(dir / ".client.yaml",
                             std::string("jwt_secret: ") + kSecret + "\nbackend_url: " + console.base() + "\n");
  auto cfg = config::Load(dir.str());
  ASSERT_TRUE(cfg);
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  Deps deps{.Cfg = *cfg, .Version = "1.0.2"};
  deps.SteadyNow = [now] { return *now; };
  auto router = NewRouter(deps);
  auto complete = [&](const std::string& state) {
    return Do(*router, "POST", "/api/auth/complete", {}, CompleteBody("good", state)).Status;
  };

  std::string expiring = StateOf(*router);
  ASSERT_EQ(expiring.size(), 32u);
  *now += std::chrono::minutes(9);
  std::string fresh = StateOf(*router);
  *now += std::chrono::minutes(1);
  EXPECT_EQ(complete(expiring), 403);
  EXPECT_EQ(complete(fresh), 200);
  EXPECT_EQ(complete(fresh), 403);

  std::set<std::string> handed;
  for (int i = 0; i < 40; ++i) handed.insert(StateOf(*router));
  EXPECT_EQ(handed.size(), 32u);
  EXPECT_EQ(complete(*handed.begin()), 200);
}

// Sign-ins, sign-outs and reads from many requests at once always see a whole account (the
// sanitizer builds check the locking) and each answer is one the endpoint may give.
TEST(AuthEndpoints, ConcurrentSignInsAndSignOuts) {
  FakeConsole console;
  config::testing::TempDir dir;
  config::testing::WriteText(dir / ".client.yaml",
                             std::string("jwt_secret: ") + kSecret + "\nbackend_url: " + console.base() + "\n");
  auto cfg = config::Load(dir.str());
  ASSERT_TRUE(cfg);
  Deps deps{.Cfg = *cfg, .Version = "1.0.2"};
  auto router = NewRouter(deps);

  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        auto done = Do(*router, "POST", "/api/auth/complete", {}, CompleteBody("good", StateOf(*router)));
        // The status reads below leave states unused; past 32 of them the newest is handed out
        // again, and of two workers holding it only one completes.
        if (done.Status == 403) continue;
        ASSERT_EQ(done.Status, 200) << done.Body;
        std::string token = core::Json::parse(done.Body)["token"];
        auto me = Do(*router, "GET", "/api/me", Bearer(token));
        if (me.Status == 200) {
          EXPECT_EQ(me.Body, "{\"email\":\"a@example.com\",\"name\":\"A\",\"user_id\":\"u-1\"}\n");
        } else {
          EXPECT_EQ(me.Body, "{\"error\":\"no Corvane account is connected\"}\n");
        }
        EXPECT_TRUE(std::set<int>({200, 403}).contains(Do(*router, "POST", "/api/auth/session", {}, "{}").Status));
        EXPECT_EQ(Do(*router, "GET", "/api/auth/status").Status, 200);
        EXPECT_TRUE(std::set<int>({200, 401}).contains(Do(*router, "POST", "/api/auth/logout", Bearer(token)).Status));
      }
    });
  }
  workers.clear();

  auto status = core::Json::parse(Do(*router, "GET", "/api/auth/status").Body);
  EXPECT_EQ(status["signed_in"], false);
  auto reloaded = config::Load(dir.str());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Account, config::Account{});
}

}  // namespace
}  // namespace api
