/*
 * Drives a Router through the test helper `Do` and checks the status, body and headers of each
 * reply. Covered are the session-token rules, route matching with its index-page fall-back, which
 * requests count as answered from memory, clean-path redirects, embedded file types, and the host
 * and origin guard on /api/. The fixture builds one router over a signed-in configuration kept in
 * a temporary directory.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include "api/test_support.h"
#include "api/web_files.h"

namespace api {
namespace {

using namespace api::testing;

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cfg = SignedInConfig(dir);
    router = std::make_unique<Router>(Cfg);
    // The handler echoes the session's user id, so a 200 body shows whose token was accepted.
    router->Add("GET", "/api/me", Access::Protected, [](Call& c) { jsonOK(c.Res, core::Json{{"user", c.Username}}); });
    router->Add("POST", "/api/auth/session", Access::Public, [](Call& c) { jsonOK(c.Res, core::Json{{"public", true}}); });
    // `{id}` matches one non-empty segment; the handler echoes it decoded, so "a%20b" arrives as
    // "a b".
    router->Add("PUT", "/api/folders/{id}/destination", Access::Public,
                [](Call& c) { jsonOK(c.Res, core::Json{{"dest", c.Param("id")}}); });
    router->Add("DELETE", "/api/folders/{id}", Access::Public, [](Call& c) { jsonOK(c.Res, core::Json{{"del", c.Param("id")}}); });
    // Added after the `{id}` row with the same method, yet MatchingAndFallback expects this
    // literal path to reach this handler.
    router->Add("DELETE", "/api/folders/special", Access::Public, [](Call& c) { jsonOK(c.Res, core::Json{{"special", true}}); });
  }
  // The reply every unmatched request is expected to get: the embedded index page, byte for byte.
  std::string Index() const { return std::string(web::Files().at("index.html")); }

  config::testing::TempDir dir;
  std::shared_ptr<config::Config> Cfg;
  std::unique_ptr<Router> router;
};

TEST_F(RouterTest, TokenRules) {
  auto good = mintLocalSession(*Cfg);
  ASSERT_TRUE(good);
  struct Case {
    std::string Name;
    api::Headers Headers;
    int Status;
    std::string Body;
  };
  const std::string refused = "{\"error\":\"unauthorized\"}\n";
  const std::string no_account = "{\"error\":\"no Corvane account is connected\"}\n";
  // Two 401 bodies are told apart: a bad header form, an RS256 token or an expired one gets the
  // plain refusal, while a verified token whose subject is missing, not text or not the signed-in
  // user gets the no-account message.
  const Case cases[] = {
      {"minted", Bearer(*good), 200, "{\"user\":\"user-1\"}\n"},
      {"HS512", Bearer(MakeToken("HS512", {{"sub", "user-1"}, {"exp", NowPlus(60)}})), 200, "{\"user\":\"user-1\"}\n"},
      {"no header", {}, 401, refused},
      {"lower-case scheme", {{"Authorization", "bearer " + *good}}, 401, refused},
      {"two blanks", {{"Authorization", "Bearer  " + *good}}, 401, refused},
      {"basic", {{"Authorization", "Basic dTpw"}}, 401, refused},
      {"empty token", {{"Authorization", "Bearer "}}, 401, refused},
      {"expired", Bearer(MakeToken("HS256", {{"sub", "user-1"}, {"exp", NowPlus(-5)}})), 401, refused},
      {"RS256", Bearer(MakeToken("RS256", {{"sub", "user-1"}})), 401, refused},
      {"other user", Bearer(MakeToken("HS256", {{"sub", "user-2"}})), 401, no_account},
      {"no sub", Bearer(MakeToken("HS256", {{"exp", NowPlus(60)}})), 401, no_account},
      {"sub not text", Bearer(MakeToken("HS256", {{"sub", 1}})), 401, no_account},
  };
  for (const auto& c : cases) {
    auto res = Do(*router, "GET", "/api/me", c.Headers);
    EXPECT_EQ(res.Status, c.Status) << c.Name;
    EXPECT_EQ(res.Body, c.Body) << c.Name;
  }
  // The refusal body is JSON-shaped, yet it is expected with a plain-text type and nosniff.
  auto refused_res = Do(*router, "GET", "/api/me");
  EXPECT_EQ(refused_res.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused_res.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(RouterTest, SignOutEndsEveryEarlierToken) {
  auto token = mintLocalSession(*Cfg);
  ASSERT_TRUE(token);
  {
    // Config is itself the lock; clearing the account under it stands for signing out, after which
    // a token minted earlier must fail.
    std::unique_lock lk(*Cfg);
    Cfg->Account = {};
  }
  auto res = Do(*router, "GET", "/api/me", Bearer(*token));
  EXPECT_EQ(res.Status, 401);
  EXPECT_EQ(res.Body, "{\"error\":\"no Corvane account is connected\"}\n");
}

TEST_F(RouterTest, MatchingAndFallback) {
  struct Case {
    std::string method, Target;
    int Status;
    std::string Body;  // "INDEX" for the index page
  };
  // A wrong method on a known path, an /api/ path with no row and any non-file path all get the
  // index page with 200. Only the empty segment is redirected, because CleanPath removes it; a
  // final "/" stays, so "/api/me/" misses its row and falls back.
  const Case cases[] = {
      {"PUT", "/api/folders/a%20b/destination", 200, "{\"dest\":\"a b\"}\n"},
      {"DELETE", "/api/folders/abc", 200, "{\"del\":\"abc\"}\n"},
      {"DELETE", "/api/folders/special", 200, "{\"special\":true}\n"},
      {"POST", "/api/auth/session", 200, "{\"public\":true}\n"},
      {"GET", "/api/no-such-thing", 200, "INDEX"},
      {"DELETE", "/api/me", 200, "INDEX"},
      {"GET", "/api/folders/abc/destination", 200, "INDEX"},
      {"PUT", "/api/folders//destination", 301, ""},
      {"GET", "/api/me/", 200, "INDEX"},
      {"GET", "/folders", 200, "INDEX"},
      {"GET", "/", 200, "INDEX"},
      {"GET", "/assets/", 200, "INDEX"},
      {"GET", "/" + std::string(5000, 'a'), 200, "INDEX"},
      {"GET", "/a%00b", 200, "INDEX"},
  };
  for (const auto& c : cases) {
    auto res = Do(*router, c.method, c.Target);
    EXPECT_EQ(res.Status, c.Status) << c.method << " " << c.Target.substr(0, 60);
    if (c.Status == 200) {
      EXPECT_EQ(res.Body, c.Body == "INDEX" ? Index() : c.Body) << c.method << " " << c.Target.substr(0, 60);
    }
  }
}

// What may be answered on the server's I/O thread: never a route's handler, which may wait.
TEST_F(RouterTest, OnlyWebFilesAndRedirectsAreAnsweredFromMemory) {
  // A route outside /api/: the path it matches goes to its handler, while "/outside" with no id is
  // answered from memory.
  router->Add("GET", "/outside/{id}", Access::Public, [](Call& c) { jsonOK(c.Res, core::Json{{"id", c.Param("id")}}); });
  // Every /api/ path is expected false, even one with no row, while files, redirects and the empty
  // path are expected true.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"GET", "/", true},
      {"HEAD", "/folders", true},
      {"GET", "/assets/", true},
      {"GET", "/a/../b", true},  // a redirect
      {"GET", "", true},         // malformed
      {"GET", "/outside/1", false},
      {"GET", "/outside", true},
      {"GET", "/api/me", false},
      {"POST", "/api/auth/session", false},
      {"GET", "/api/no-such-thing", false},
  };
  for (const auto& [method, path, fromMemory] : cases) {
    Request req;
    req.Method = method;
    req.Path = path;
    EXPECT_EQ(router->AnsweredFromMemory(req), fromMemory) << method << " " << path;
  }
}

TEST_F(RouterTest, UncleanPathsRedirectToTheirCleanForm) {
  // The Location keeps the query. ".." past the root stops at "/", and percent-encoded dots count
  // as dots. The index file and a directory without its slash also redirect.
  const std::pair<std::string, std::string> cases[] = {
      {"//api//me", "/api/me"},
      {"/api/./me?x=1", "/api/me?x=1"},
      {"/assets/../../../etc/passwd", "/etc/passwd"},
      {"/a/%2e%2e/b/", "/b/"},
      {"/index.html", "/"},
      {"/assets", "/assets/"},
  };
  for (const auto& [from, to] : cases) {
    auto res = Do(*router, "GET", from);
    EXPECT_EQ(res.Status, 301) << from;
    EXPECT_EQ(res.Header("Location"), to) << from;
  }
}

TEST_F(RouterTest, ServesEmbeddedFilesWithTheirTypes) {
  std::string asset;
  // Picks whichever embedded JavaScript asset exists, so no generated file name is written into
  // the test.
  for (const auto& [name, data] : web::Files()) {
    if (name.starts_with("assets/") && name.ends_with(".js")) asset = std::string(name);
  }
  ASSERT_FALSE(asset.empty());
  auto js = Do(*router, "GET", "/" + asset);
  EXPECT_EQ(js.Status, 200);
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.Body, web::Files().at(asset));
  auto icon = Do(*router, "GET", "/favicon.png");
  EXPECT_EQ(icon.Header("Content-Type"), "image/png");
  EXPECT_EQ(Do(*router, "POST", "/favicon.png").Header("Content-Type"), "image/png");
}

TEST_F(RouterTest, HostAndOriginChecksGuardTheApi) {
  auto token = *mintLocalSession(*Cfg);
  struct Case {
    std::string host, origin;
    int Status;
  };
  const Case cases[] = {
      {"127.0.0.1:9002", "", 200},
      {"localhost:9002", "http://localhost:9002", 200},
      {"[::1]:9002", "", 200},
      {"LOCALHOST", "", 200},
      {"evil.example:9002", "", 403},
      {"127.0.0.1.evil.example", "", 403},
      {"", "", 403},
      {"127.0.0.1:9002", "http://evil.example", 403},
      {"127.0.0.1:9002", "http://localhost:9002", 403},
      {"127.0.0.1:9002", "null", 403},
  };
  for (const auto& c : cases) {
    Headers h = Bearer(token);
    h.Add("Host", c.host);
    if (!c.origin.empty()) h.Add("Origin", c.origin);
    auto res = Do(*router, "GET", "/api/me", h);
    EXPECT_EQ(res.Status, c.Status) << c.host << " " << c.origin;
  }
  // The web UI itself is not an API path: any host may load it.
  EXPECT_EQ(Do(*router, "GET", "/", {{"Host", "evil.example"}}).Status, 200);
}

TEST(CallbackURL, UsesTheHostAsReceived) {
  Request req;
  EXPECT_EQ(callbackURL(req), "http://127.0.0.1:9002/api/auth/callback");
  req.Headers.Add("Host", "localhost:9002");
  EXPECT_EQ(callbackURL(req), "http://localhost:9002/api/auth/callback");
}

TEST(CleanPath, Forms) {
  // "/a/../.." shows that ".." at the root is dropped rather than refused, and "/a/b/.." shows
  // that the removed segment leaves no final slash.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"}, {"//", "/"}, {"/a/b/", "/a/b/"}, {"/a/./b", "/a/b"}, {"/a/../..", "/"},
      {"/a/b/..", "/a"}, {"/..", "/"}, {"/a//b", "/a/b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace api
