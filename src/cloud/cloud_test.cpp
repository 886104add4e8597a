/*
 * Tests the console client against a local test console that, as these tests use it, records each
 * request and can be told to answer with a chosen status or body, hold its answer, or drop the
 * connection. The tests check the exact wire form of every operation, the escaping of address
 * parts, and the error each kind of answer gives, with the token never appearing in a message.
 * They also cover creating POSTs being sent once only, empty lists for absent arrays, time-out and
 * cancellation causes, and record encoding. The fixture takes a fresh access token in SetUp, and
 * the recorded request list and failure rules are cleared between cases so one case cannot leak
 * into the next.
 */
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "cloud/cloud.h"
#include "cloud/cloud_internal.h"
#include "cloud/test_support.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;

// A read whose address the caller builds: the sources of a server.
struct Source {
  // A record with no operation of its own, read through GetAuthed to show that a caller-built
  // address works.
  std::string Name, Path;
  bool Shared = false;
};
core::Status Decode(const core::Json& j, Source& out) {
  return core::ObjectReader(j).Field("name", out.Name).Field("path", out.Path).Field("shared", out.Shared).Done();
}
struct Sources {
  std::vector<Source> List;
};
core::Status Decode(const core::Json& j, Sources& out) { return core::ObjectReader(j).Field("sources", out.List).Done(); }

class ConsoleClient : public testing::ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // Each test's Bearer token. The tests check that it appears in every request and in no error
    // message.
    token = console->IssueTokens()["access_token"];
  }

  std::string token;
};

template <typename T>
core::Status status(const core::Result<T>& r) {
  // Collapses a Result to a Status so that operations with different result types fit one table.
  return r ? core::Status() : core::Fail(r.error());
}

core::Json header(const core::Json& request, const std::string& name) {
  auto it = request["headers"].find(name);
  // Gives a null Json when the header is absent, so comparing against null checks that the header
  // was not sent.
  return it == request["headers"].end() ? core::Json() : *it;
}

TEST_F(ConsoleClient, EveryOperationSendsItsRequest) {
  const auto ctx = core::Context::Background();
  // Trailing slashes on the base never double the slash before the path.
  const std::string base = console->url() + "///";

  auto user = FetchUser(ctx, base, token);
  ASSERT_TRUE(user) << user.error().message();
  // The empty fourth field shows that a profile without an avatar decodes to "".
  EXPECT_EQ(*user, (User{"u-demo", "demo@corvane.test", "Demo User", ""}));

  auto servers = FetchServers(ctx, base, token);
  ASSERT_TRUE(servers) << servers.error().message();
  const Org acme{"org-acme", "Acme Backups", "acme", "admin"};
  EXPECT_EQ(*servers, (std::vector<Server>{{"dev-alpha", "Alpha NAS", "online", "admin", "/volume1/backups", acme},
                                           {"dev-beta", "Beta Vault", "offline", "member", "/data/backups", acme}}));

  // An empty device id, so the expected register body below has no "syncthing_device_id" key.
  auto machine = RegisterMachine(ctx, base, token, "org-acme", "fp-1", "host-1", kPlatform, "1.0.2", "");
  ASSERT_TRUE(machine) << machine.error().message();
  ASSERT_TRUE(ReportSyncthingDeviceID(ctx, base, token, *machine, "DEV-1"));

  auto created = CreateBackup(ctx, base, token, "dev-alpha", *machine, "/home/u/docs", "/volume1/backups/docs", false);
  ASSERT_TRUE(created) << created.error().message();  // answered 201 with the record
  EXPECT_FALSE(created->ID.empty());
  EXPECT_FALSE(created->IsEnabled);
  EXPECT_EQ(created->ServerDeviceID, "dev-alpha");
  auto listed = FetchBackups(ctx, base, token, *machine);
  ASSERT_TRUE(listed) << listed.error().message();
  // The list holds exactly the created record, field for field.
  EXPECT_EQ(*listed, std::vector<Backup>{*created});

  Sources sources;
  // GetAuthed gets a full address and does no trimming of its own, so the base without slashes is
  // used.
  auto body = GetAuthed(ctx, console->url() + "/api/devices/dev-alpha/sources", token);
  ASSERT_TRUE(body) << body.error().message();
  ASSERT_TRUE(core::DecodeJSON(*body, sources));
  ASSERT_EQ(sources.List.size(), 2u);
  EXPECT_EQ(std::tie(sources.List[0].Name, sources.List[0].Path, sources.List[0].Shared),
            std::make_tuple("backups", "/volume1/backups", true));
  EXPECT_EQ(std::tie(sources.List[1].Name, sources.List[1].Path, sources.List[1].Shared),
            std::make_tuple("archive", "/volume2/archive", false));

  ASSERT_TRUE(DeleteBackup(ctx, base, token, created->ID));  // answered 204
  listed = FetchBackups(ctx, base, token, *machine);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // What went over the wire: paths, bearer, content type only with a body, bodies in key order.
  struct Want {
    std::string method, path, Body;
  };
  const std::vector<Want> want = {
      {"GET", "/api/users/me", ""},
      {"GET", "/api/client/servers", ""},
      {"POST", "/api/client/machines/register",
       R"({"org_id":"org-acme","fingerprint":"fp-1","name":"host-1","platform":"linux","installer_version":"1.0.2"})"},
      {"POST", "/api/client/machines/" + *machine + "/syncthing-device-id", R"({"syncthing_device_id":"DEV-1"})"},
      {"POST", "/api/client/backups",
       R"({"server_device_id":"dev-alpha","machine_id":")" + *machine +
           R"(","source_path":"/home/u/docs","destination_path":"/volume1/backups/docs","is_enabled":false})"},
      {"GET", "/api/client/backups", ""},
      {"GET", "/api/devices/dev-alpha/sources", ""},
      {"DELETE", "/api/client/backups/" + created->ID, ""},
      {"GET", "/api/client/backups", ""},
  };
  auto got = console->Requests();
  // The exact count also proves that no request was sent twice.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].method + " " + want[i].path);
    EXPECT_EQ(got[i]["method"], want[i].method);
    EXPECT_EQ(got[i]["path"], want[i].path);
    EXPECT_EQ(got[i]["body"], want[i].Body);
    EXPECT_EQ(header(got[i], "Authorization"), "Bearer " + token);
    // Content-Type must be present exactly when a body was sent.
    EXPECT_EQ(header(got[i], "Content-Type"), want[i].Body.empty() ? core::Json() : core::Json("application/json"));
  }
  // Index 5 is the first backups list. The machine id travels in the query, not in the recorded
  // path.
  EXPECT_EQ(got[5]["query"], "machine_id=" + *machine);
}

TEST_F(ConsoleClient, AddressesEscapeTheirParts) {
  const auto ctx = core::Context::Background();
  (void)DeleteBackup(ctx, console->url(), token, "a/b c");
  (void)ReportSyncthingDeviceID(ctx, console->url(), token, "m/1 2", "DEV");
  (void)FetchBackups(ctx, console->url(), token, "m&1 2/?");
  // The three results above are ignored; only the recorded addresses are checked.
  auto got = console->Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["path"], "/api/client/backups/a%2Fb%20c");
  EXPECT_EQ(got[1]["path"], "/api/client/machines/m%2F1%202/syncthing-device-id");
  // The query form writes a space as "+", while the path form above writes "%20".
  EXPECT_EQ(got[2]["query"], "machine_id=m%261+2%2F%3F");

  // SignInURL makes no request, so these bases need not be reachable. Each one trims to the same
  // address.
  for (const char* base : {"http://127.0.0.1:9", "http://127.0.0.1:9/", "http://127.0.0.1:9///"}) {
    EXPECT_EQ(SignInURL(base, "http://localhost:9002/api/auth/callback"),
              "http://127.0.0.1:9/client/signin?redirect_uri=http%3A%2F%2Flocalhost%3A9002%2Fapi%2Fauth%2Fcallback");
  }
}

// Each console answer, for each kind of request, and the error the caller receives.
TEST_F(ConsoleClient, AnswersBecomeTheirErrors) {
  const auto ctx = core::Context::Background();
  const std::string refresh = console->IssueTokens()["refresh_token"];
  const std::string base = console->url();
  using Op = std::function<core::Status()>;
  const std::map<std::string, Op> ops = {
      {"profile", [&] { return status(FetchUser(ctx, base, token)); }},
      {"servers", [&] { return status(FetchServers(ctx, base, token)); }},
      {"create", [&] { return status(CreateBackup(ctx, base, token, "dev-alpha", "m", "/s", "/d", true)); }},
      {"register", [&] { return status(RegisterMachine(ctx, base, token, "org-acme", "fp", "n", kPlatform, "", "")); }},
      {"delete", [&] { return DeleteBackup(ctx, base, token, "b-1"); }},
      {"refresh", [&] { return status(exchangeRefreshToken(ctx, base, refresh)); }},
  };
  struct Case {
    std::string op;
    core::Json rule;
    const core::Error* sentinel;  // or else
    std::string text;             // the exact message, or its start when it ends in "…"
  };
  // A detail that embeds the token, so the redaction can be seen in the message.
  const std::string echo = "token " + token + " refused";
  // The transport tries once more on a fresh connection when a kept-alive one closes unanswered.
  const core::Json dropped = {{"drop", true}, {"times", 2}};
  // Each case pairs an operation with one answer rule. Note that refresh treats 403 and 201 as
  // plain status errors, unlike the other operations.
  const std::vector<Case> cases = {
      {"profile", {{"status", 401}, {"body", {{"detail", "expired"}}}}, &ErrAccessRejected, ""},
      {"profile", {{"status", 403}, {"body", {{"detail", "forbidden"}}}}, &ErrAccessRejected, ""},
      {"profile", {{"status", 204}}, nullptr, "Corvane returned HTTP 204"},
      {"profile", {{"status", 500}, {"body", "<html>oops</html>"}}, nullptr, "Corvane returned HTTP 500"},
      {"profile", {{"status", 418}, {"body", {{"detail", "the detail"}, {"error", "the error"}}}}, nullptr, "the detail"},
      {"servers", {{"status", 400}, {"body", {{"error", "only error"}}}}, nullptr, "only error"},
      {"servers", {{"status", 404}, {"body", {{"detail", 5}, {"error", "typed"}}}}, nullptr, "typed"},
      {"servers", {{"status", 500}, {"body", {{"detail", echo}}}}, nullptr,
       "token [redacted] refused"},
      {"profile", {{"status", 200}, {"body", "not json"}}, nullptr, "invalid response from Corvane: …"},
      {"servers", {{"status", 200}, {"body", {{"servers", "many"}}}}, nullptr, "invalid response from Corvane: …"},
      {"profile", {{"status", 200}, {"body", {{"email", "a@b.c"}}}}, nullptr, "Corvane returned a profile with no user id"},
      {"profile", dropped, nullptr, "could not reach Corvane: …"},
      {"create", {{"status", 403}}, &ErrAccessRejected, ""},
      {"create", {{"status", 200}, {"body", "garbage"}}, nullptr, "json: …"},  // the decoder's own words
      {"create", {{"status", 409}, {"body", {{"detail", "exists"}}}}, nullptr, "exists"},
      {"create", {{"status", 502}}, nullptr, "Corvane returned HTTP 502"},
      {"register", {{"status", 201}, {"body", core::Json::object()}}, nullptr, "Corvane returned no machine id"},
      {"delete", {{"status", 401}}, &ErrAccessRejected, ""},
      {"delete", {{"status", 500}, {"body", {{"error", "gone"}}}}, nullptr, "gone"},
      {"delete", dropped, nullptr, "could not reach Corvane: …"},
      {"refresh", {{"status", 401}}, &ErrSessionEnded, ""},
      {"refresh", {{"status", 403}, {"body", {{"detail", "x"}}}}, nullptr, "Corvane returned HTTP 403 while renewing the session"},
      {"refresh", {{"status", 500}, {"body", {{"detail", echo}}}}, nullptr, "Corvane returned HTTP 500 while renewing the session"},
      {"refresh", {{"status", 201}, {"body", {{"access_token", "a"}}}}, nullptr, "Corvane returned HTTP 201 while renewing the session"},
      {"refresh", {{"status", 200}, {"body", {{"refresh_token", "r"}}}}, nullptr, "Corvane returned no access token"},
      {"refresh", {{"status", 200}, {"body", "["}}, nullptr, "invalid response from Corvane: …"},
      {"refresh", dropped, nullptr, "could not reach Corvane: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " answered " + c.rule.dump());
    // Rules from the previous case are removed first, so exactly one rule applies to each call.
    console->ClearFailures();
    console->Fail(c.rule);
    auto s = ops.at(c.op)();
    ASSERT_FALSE(s);
    const std::string& msg = s.error().message();
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(SameError(s.error(), *c.sentinel)) << msg;
    } else if (c.text.ends_with("…")) {
      // "…" is several bytes in UTF-8, so its encoded length is removed, not a single char.
      std::string prefix = c.text.substr(0, c.text.size() - std::string_view("…").size());
      EXPECT_TRUE(msg.starts_with(prefix)) << msg;
      // The decoder's own "json: " error from create is not checked for a reachable cause.
      if (prefix != "json: ") {
        EXPECT_NE(s.error().cause(), nullptr) << "the cause stays reachable";
      }
    } else {
      EXPECT_EQ(msg, c.text);
    }
    // Every case, sentinel or not, must keep the token out of the message.
    EXPECT_EQ(msg.find(token), std::string::npos) << msg;
  }
}

// libcurl sends a request once more when a kept-alive connection closes unanswered. A request
// that creates something may have been acted on, so it is never sent twice: the caller gets the
// error. A read may be, and then succeeds.
TEST_F(ConsoleClient, CreatingRequestsAreNeverSentTwice) {
  const auto ctx = core::Context::Background();
  const std::string base = console->url();
  struct Case {
    std::string name, method, path;
    std::function<core::Status()> op;
    std::size_t sent;
  };
  const std::vector<Case> cases = {
      {"create", "POST", "/api/client/backups",
       [&] { return status(CreateBackup(ctx, base, token, "dev-alpha", "m", "/s", "/d", true)); }, 1},
      {"register", "POST", "/api/client/machines/register",
       [&] { return status(RegisterMachine(ctx, base, token, "org-acme", "fp", "n", kPlatform, "", "")); }, 1},
      {"profile", "GET", "/api/users/me", [&] { return status(FetchUser(ctx, base, token)); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A kept-alive connection to the console, which the next request would use.
    ASSERT_TRUE(FetchUser(ctx, base, token));
    console->ClearRequests();
    // The rule matches only the operation's method and path, so the priming GET above is answered
    // normally.
    console->Fail({{"method", c.method}, {"path", c.path}, {"drop", true}});
    auto s = c.op();
    // The console counts the copies it received: one for each creating POST, two for the GET that
    // was sent again.
    EXPECT_EQ(console->Requests(c.method, c.path).size(), c.sent);
    if (c.sent == 1) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().message().starts_with("could not reach Corvane: ")) << s.error().message();
    } else {
      EXPECT_TRUE(s) << s.error().message();
    }
  }
}

TEST_F(ConsoleClient, MissingListsAreEmpty) {
  const auto ctx = core::Context::Background();
  // A list given as null and a list missing altogether must both decode as empty.
  for (const core::Json& body : {core::Json{{"servers", nullptr}, {"backups", nullptr}}, core::Json::object()}) {
    SCOPED_TRACE(body.dump());
    // times 2 covers the two requests below, one for servers and one for backups.
    console->Fail({{"status", 200}, {"body", body}, {"times", 2}});
    auto servers = FetchServers(ctx, console->url(), token);
    ASSERT_TRUE(servers) << servers.error().message();
    EXPECT_TRUE(servers->empty());
    // An empty list encodes as "[]", never as null.
    EXPECT_EQ(core::EncodeJSON(ToJSON(*servers)), "[]");
    auto backups = FetchBackups(ctx, console->url(), token, "m-1");
    ASSERT_TRUE(backups) << backups.error().message();
    EXPECT_EQ(core::EncodeJSON(ToJSON(*backups)), "[]");
  }
}

TEST_F(ConsoleClient, SlowOrCancelledRequestsEndWithTheirCause) {
  // The console holds its answer, so each case ends on whichever limit comes first: the 500 ms
  // client time-out or the caller's context.
  testing::ShortTimeout shortened(500ms);
  struct Case {
    std::string Name;
    std::function<core::Context()> context;
    const core::Error* cause;  // nullptr: the client's own time-out
  };
  const std::vector<Case> cases = {
      {"client time-out", [] { return core::Context::Background(); }, nullptr},
      {"caller's deadline", [] { return core::Context::Background().WithTimeout(100ms); }, &core::ErrDeadlineExceeded},
      {"caller cancels", [] { return core::Context::Background().WithCancel(); }, &core::ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    console->Fail({{"path", "/api/users/me"}, {"delay", 60}});
    auto ctx = c.context();
    std::jthread canceller;
    if (c.cause == &core::ErrCanceled) {
      // Cancels only once the console has recorded the request, so the cancellation hits a request
      // under way, not one still unsent.
      canceller = std::jthread([&] {
        while (console->Requests("GET", "/api/users/me").empty()) std::this_thread::sleep_for(10ms);
        ctx.Cancel();
      });
    }
    auto user = FetchUser(ctx, console->url(), token);
    ASSERT_FALSE(user);
    EXPECT_TRUE(user.error().message().starts_with("could not reach Corvane: ")) << user.error().message();
    if (c.cause != nullptr) {
      EXPECT_TRUE(core::Is(user.error(), *c.cause)) << user.error().message();
    } else {
      EXPECT_TRUE(user.error().message().ends_with("request timed out")) << user.error().message();
    }
    // Assigning an empty jthread joins the canceller before ctx leaves scope at the end of this
    // iteration.
    canceller = {};
    console->ClearRequests();
  }

  // Nobody listening at all.
  auto user = FetchUser(core::Context::Background(), "http://127.0.0.1:1", token);
  // A refused connection is wrapped with the same prefix as a time-out.
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().message().starts_with("could not reach Corvane: ")) << user.error().message();
}

TEST(ConsoleRecords, EncodeInDeclarationOrderAndDecodeLeniently) {
  // The empty avatar is left out of the JSON entirely.
  EXPECT_EQ(core::EncodeJSON(ToJSON(User{"u", "e", "n", ""})), R"({"id":"u","email":"e","name":"n"})");
  EXPECT_EQ(core::EncodeJSON(ToJSON(User{"u", "e", "n", "https://x/a.png?s=1&t=<2>"})),
            R"({"id":"u","email":"e","name":"n","avatar_url":"https://x/a.png?s=1\u0026t=\u003c2\u003e"})");
  EXPECT_EQ(core::EncodeJSON(ToJSON(std::vector<Backup>{Backup{"b", true, "/s", "r", "p", "f", "d", "n"}})),
            R"([{"id":"b","is_enabled":true,"source_path":"/s","role":"r","peer_device_id":"p",)"
            R"("syncthing_folder_id":"f","server_device_id":"d","server_name":"n"}])");

  Server s;
  // The unknown key is ignored, a null status leaves the field empty, and the nested org decodes
  // only the keys it is given.
  ASSERT_TRUE(core::DecodeJSON(R"({"device_id":"d","extra":1,"org":{"id":"o","role":"member"},"status":null})", s));
  EXPECT_EQ(s, (Server{"d", "", "", "", "", Org{"o", "", "", "member"}}));
  Backup b;
  // A wrong type fails the whole decode, not just that one field.
  EXPECT_FALSE(core::DecodeJSON(R"({"is_enabled":"yes"})", b));
}

}  // namespace
}  // namespace cloud
