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

// Sign-ins, sign-outs and reads from many requests at once always see a whole account (the
// sanitizer builds check the locking) and each answer is one the endpoint may give.
TEST(AuthEndpoints, ConcurrentSignInsAndSignOuts) {
  FakeConsole console;
  config::testing::TempDir dir;
  config::testing::WriteText(dir / ".client.yaml",
                             std::string("jwt_secret: ") + kSecret + "\nbackend_url: " + console.base() + "\n");
  auto cfg = config::Load(dir.str());
  ASSERT_TRUE(cfg);
  Deps deps{.cfg = *cfg, .version = "1.0.2"};
  auto router = NewRouter(deps);
  const std::string complete = R"({"access_token":"good","refresh_token":"r","expires_at":"x"})";

  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        auto done = Do(*router, "POST", "/api/auth/complete", {}, complete);
        ASSERT_EQ(done.status, 200) << done.body;
        std::string token = core::Json::parse(done.body)["token"];
        auto me = Do(*router, "GET", "/api/me", Bearer(token));
        if (me.status == 200) {
          EXPECT_EQ(me.body, "{\"email\":\"a@example.com\",\"name\":\"A\",\"user_id\":\"u-1\"}\n");
        } else {
          EXPECT_EQ(me.body, "{\"error\":\"no Corvane account is connected\"}\n");
        }
        EXPECT_TRUE(std::set<int>({200, 403}).contains(Do(*router, "POST", "/api/auth/session", {}, "{}").status));
        EXPECT_EQ(Do(*router, "GET", "/api/auth/status").status, 200);
        EXPECT_TRUE(std::set<int>({200, 401}).contains(Do(*router, "POST", "/api/auth/logout", Bearer(token)).status));
      }
    });
  }
  workers.clear();

  auto status = core::Json::parse(Do(*router, "GET", "/api/auth/status").body);
  EXPECT_EQ(status["signed_in"], false);
  auto reloaded = config::Load(dir.str());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Account, config::Account{});
}

}  // namespace
}  // namespace api
