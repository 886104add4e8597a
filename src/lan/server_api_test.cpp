#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lan/server_api.h"
#include "lan/test_support.h"

namespace lan {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::LanStandIn;

class LanServerApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new LanStandIn(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { server->Reset(); }

  static LanStandIn* server;
};
LanStandIn* LanServerApi::server = nullptr;

TEST_F(LanServerApi, AuthorizationExchangesTheTokenForCredentials) {
  auto cred = authorizeSync(core::Context::Background(), server->host(), server->port(), "tok-ann", "Backups");
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_GT(cred->Port, 0);
  // The credentials name the SFTP port, which must differ from the HTTP port the request went to.
  EXPECT_NE(cred->Port, server->port());
  EXPECT_THAT(cred->Username, StartsWith("cv-"));
  EXPECT_FALSE(cred->Password.empty());
  EXPECT_FALSE(cred->ExpiresAt.empty());

  // The request as the server read it: keys in order, the JSON content type.
  auto requests = server->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/api/sync/authorize");
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
  // The exact string checks the key order and the compact encoding as well as the values.
  EXPECT_EQ(requests[0]["body"], R"({"access_token":"tok-ann","source":"Backups"})");
}

TEST_F(LanServerApi, RefusalsAndFaultyAnswersGiveTheirErrors) {
  struct Case {
    std::string Name;
    core::Json fault;   // arguments of the stand-in's fail(), sticky; null: none
    std::string token;  // tok-bob is denied by the server itself, other unknown tokens get 401
    bool forbidden;     // the error is syncErrForbidden, whatever the body says
    std::string error;  // otherwise the error's beginning
  };
  const std::vector<Case> cases = {
      {"403 with text", {{"status", 403}, {"error", "go away"}}, "tok-ann", true, ""},
      {"403 without text", {{"status", 403}}, "tok-ann", true, ""},
      {"denied user", nullptr, "tok-bob", true, ""},
      {"unknown token", nullptr, "tok-nobody", false, "invalid access token"},
      {"401 without text", {{"status", 401}}, "tok-ann", false, "server returned HTTP 401"},
      {"500 with text", {{"status", 500}, {"error", "disk full"}}, "tok-ann", false, "disk full"},
      {"500 without text", {{"status", 500}}, "tok-ann", false, "server returned HTTP 500"},
      {"500 with an error that is no text", {{"status", 500}, {"body", R"({"error":42})"}}, "tok-ann", false,
       "server returned HTTP 500"},
      {"502 page", {{"status", 502}, {"garbage", true}}, "tok-ann", false, "server returned HTTP 502"},
      {"200 page", {{"status", 200}, {"garbage", true}}, "tok-ann", false, "invalid response from server: json: "},
      {"200 wrong type", {{"status", 200}, {"body", R"({"port":"2022","username":"u"})"}}, "tok-ann", false,
       "invalid response from server: json: field \"port\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    server->Reset();
    if (!c.fault.is_null()) server->Control("fail", c.fault);
    auto cred = authorizeSync(core::Context::Background(), server->host(), server->port(), c.token, "Backups");
    ASSERT_FALSE(cred);
    // The two 403 cases with and without text show that the body never changes a forbidden result
    // into an ordinary error.
    EXPECT_EQ(core::Is(cred.error(), syncErrForbidden), c.forbidden) << cred.error().message();
    EXPECT_THAT(cred.error().message(), StartsWith(c.forbidden ? syncErrForbidden.message() : c.error));
  }
}

TEST_F(LanServerApi, UnreachableOrSilentServerCannotBeReached) {
  // A server that accepts and never answers is cut short by the caller's context; the
  // fifteen-second limit applies the same way when the caller has none.
  for (const std::string mode : {"refuse", "silent"}) {
    SCOPED_TRACE(mode);
    // "refuse" fails the connection at once; "silent" accepts it and never answers.
    server->Control("go_unreachable", {{"mode", mode}});
    // A 500 ms context keeps the silent case far below the fifteen-second limit.
    auto ctx = core::Context::Background().WithTimeout(500ms);
    auto cred = authorizeSync(ctx, server->host(), server->port(), "tok-ann", "Backups");
    ASSERT_FALSE(cred);
    EXPECT_THAT(cred.error().message(), StartsWith("could not reach the server: Post \"http://127.0.0.1:"));
    // Only the silent server ends through the deadline; a refused connection fails with a
    // transport error of its own.
    EXPECT_EQ(mode == "silent", core::Is(cred.error(), core::ErrDeadlineExceeded));
    // The access token is sent in the body and must not show up in any error text.
    EXPECT_THAT(cred.error().message(), Not(HasSubstr("tok-ann")));
    server->Control("come_back");
  }
}

}  // namespace
}  // namespace lan
