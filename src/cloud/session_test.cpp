/*
 * Tests the session functions against the test console run as a child process, checking for each
 * call what the caller gets, what the account in memory and on disk becomes, and what is logged. A
 * table-driven test sends FreshAccessToken or FetchServerMap through acceptance, renewal,
 * sign-out, transport faults and failing saves. Two concurrency tests check that simultaneous
 * rejections renew one after the other with the rotated refresh token, and that a caller waiting
 * on a renewal gives up with its own context. The last test checks that SaveSession and
 * ClearSession touch only the account fields.
 */
#include <barrier>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/session.h"
#include "cloud/test_support.h"
#include "config/test_support.h"
#include "core/log.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;
using config::testing::TempDir;

// The fixture shares one console per suite, so each case resets it and uses a fresh directory.
class Session : public testing::ConsoleTest {
 protected:
  // A configuration signed in with a fresh token pair of the stand-in, with settings beside the
  // account that sign-out must leave alone.
  std::shared_ptr<config::Config> signedIn(const TempDir& dir, core::Json& tokens) {
    // The fingerprint and machine ids sit beside the account so that the tests can show sign-out
    // leaves them alone; the trailing "/" on the address is checked again after ClearSession.
    config::testing::WriteText(dir / ".client.yaml", "jwt_secret: s\nmachine_fingerprint: fp-1\n"
                                                     "machine_ids:\n    org-acme: m-1\nbackend_url: " +
                                                         console->url() + "/\n");
    auto cfg = config::Load(dir.str());
    EXPECT_TRUE(cfg) << cfg.error().message();
    // The console issues a real token pair, but a fixed expiry is stored, so any renewal that
    // returns an expiry changes it.
    tokens = console->IssueTokens();
    EXPECT_TRUE(SaveSession(**cfg, tokens["access_token"].get<std::string>(),
                            tokens["refresh_token"].get<std::string>(), "2030-01-01T00:00:00Z",
                            User{"u-demo", "demo@corvane.test", "Demo User", ""}));
    return *cfg;
  }

  // Copies the account under the shared lock so comparisons work on a snapshot.
  static config::Account account(config::Config& cfg) {
    std::shared_lock lk(cfg);
    return cfg.Account;
  }
};

// Every outcome of a token check (and of the server list) for the caller, the session and the log.
TEST_F(Session, RenewalAndSignOutFollowTheConsole) {
  // One row per outcome; the flags shape the setup and the fields under "Expected" are checked
  // after the call.
  struct Case {
    std::string Name;
    std::string op = "token";  // FreshAccessToken, or "servers" for FetchServerMap
    bool revokeAccess = false, revokeRefresh = false, noRefresh = false, noAccess = false, saveFails = false,
         slow = false;
    core::Json rules = core::Json::array();
    core::Json settings = core::Json::object();
    // Expected:
    const core::Error* sentinel = nullptr;
    std::string error;  // the message, or its start when it ends in "…"; empty with no sentinel: success
    bool cleared = false, renewed = false;
    std::vector<std::string> logs = {};
  };
  // Fails GET of the user profile; times 2 makes both the first attempt and the retry after
  // renewal fail, as in "rejected again after renewal".
  const auto meFails = [](core::Json rule, int times = 1) {
    rule["method"] = "GET";
    rule["path"] = "/api/users/me";
    rule["times"] = times;
    return core::Json::array({rule});
  };
  // Fails the refresh exchange, which is what renewSession calls after a rejection.
  const auto refreshFails = [](core::Json rule) {
    rule["path"] = "/api/client/auth/refresh";
    return core::Json::array({rule});
  };
  // The transport tries once more on a fresh connection when a kept-alive one closes unanswered.
  const core::Json dropped = {{"drop", true}, {"times", 2}};
  // Log lines are matched by prefix, so the warn entries in the table carry only their text before
  // the error.
  const std::string renewedLine = "info: auth: session renewed";
  const std::string endedLine = "info: auth: session ended, signing out";
  // Cases with no sentinel, no error and no flags expect success with the session untouched.
  const std::vector<Case> cases = {
      {.Name = "accepted token"},
      {.Name = "rejected, renewed", .revokeAccess = true, .renewed = true, .logs = {renewedLine}},
      {.Name = "403 counts as rejection", .rules = meFails({{"status", 403}}), .renewed = true, .logs = {renewedLine}},
      {.Name = "rejected, no refresh token", .revokeAccess = true, .noRefresh = true, .sentinel = &ErrSessionEnded,
       .cleared = true, .logs = {endedLine}},
      {.Name = "rejected, refresh refused", .revokeAccess = true, .revokeRefresh = true, .sentinel = &ErrSessionEnded,
       .cleared = true, .logs = {endedLine}},
      {.Name = "refresh answered 500", .revokeAccess = true, .rules = refreshFails({{"status", 500}}),
       .error = "Corvane returned HTTP 500 while renewing the session"},
      {.Name = "refresh answered 403", .revokeAccess = true, .rules = refreshFails({{"status", 403}}),
       .error = "Corvane returned HTTP 403 while renewing the session"},
      {.Name = "refresh dropped", .revokeAccess = true, .rules = refreshFails(dropped),
       .error = "could not reach Corvane: …"},
      {.Name = "console too slow", .slow = true, .rules = meFails({{"delay", 60}}), .error = "could not reach Corvane: …"},
      {.Name = "console unreachable", .rules = meFails(dropped, 2), .error = "could not reach Corvane: …"},
      {.Name = "garbage profile", .rules = meFails({{"status", 200}, {"body", "<html>"}}),
       .error = "invalid response from Corvane: …"},
      {.Name = "rejected again after renewal", .rules = meFails({{"status", 401}}, 2), .sentinel = &ErrAccessRejected,
       .renewed = true, .logs = {renewedLine}},
      {.Name = "refresh keeps what it leaves out", .revokeAccess = true,
       .settings = {{"refresh_omit", {"refresh_token", "expires_at"}}}, .renewed = true, .logs = {renewedLine}},
      {.Name = "renewed tokens cannot be saved", .revokeAccess = true, .saveFails = true, .renewed = true,
       .logs = {"warn: auth: renewed session could not be saved: ", renewedLine}},
      {.Name = "ended session cannot be cleared", .revokeAccess = true, .noRefresh = true, .saveFails = true,
       .sentinel = &ErrSessionEnded, .cleared = true,
       .logs = {endedLine, "warn: auth: could not clear ended session: "}},
      {.Name = "no access token stored", .noAccess = true, .sentinel = &ErrSessionEnded},
      {.Name = "servers", .op = "servers"},
      {.Name = "servers after renewal", .op = "servers", .revokeAccess = true, .renewed = true, .logs = {renewedLine}},
      {.Name = "servers, session ended", .op = "servers", .revokeAccess = true, .revokeRefresh = true,
       .sentinel = &ErrSessionEnded, .cleared = true, .logs = {endedLine}},
  };
  // Revoked tokens and queued faults would leak into later cases without the reset and the new
  // directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    console->Reset();
    TempDir dir;
    core::Json tokens;
    auto cfg = signedIn(dir, tokens);
    // Kept to compare with the account afterwards and to scan the log for leaked tokens.
    const std::string access = tokens["access_token"], refresh = tokens["refresh_token"];
    if (c.revokeAccess) console->Revoke(access);
    if (c.revokeRefresh) console->Revoke(refresh);
    {
      // Account fields are edited under the Config lock, as the session code does.
      std::unique_lock lk(*cfg);
      if (c.noRefresh) cfg->Account.RefreshToken.clear();
      if (c.noAccess) cfg->Account.AccessToken.clear();
    }
    // Saving here, while the directory is still valid, makes the file match the edited account, so
    // the later file comparison reflects the state the call starts from.
    if (c.saveFails || c.noRefresh || c.noAccess) {
      ASSERT_TRUE(cfg->Save());
    }
    const auto before = account(*cfg);
    const std::string fileBefore = config::testing::ReadText(dir / ".client.yaml");
    // Pointing AppDir at a missing directory makes every later Save fail, so the file must still
    // read as before.
    if (c.saveFails) cfg->AppDir = (dir / "gone").string();
    if (!c.rules.empty()) console->Fail(c.rules);
    if (!c.settings.empty()) console->Settings(c.settings);

    // Lowers the request time-out only for the slow case; the optional is destroyed at the end of
    // the iteration, which restores the default.
    std::optional<testing::ShortTimeout> shortened;
    if (c.slow) shortened.emplace(300ms);
    // The capture starts just before the call, so only the call's own lines are counted.
    core::LogCapture log;
    core::Status result;
    std::string got;
    if (c.op == "servers") {
      auto servers = FetchServerMap(core::Context::Background(), *cfg);
      // Both operations are turned into a Status so one set of checks serves both.
      result = servers ? core::Status() : core::Fail(servers.error());
      if (servers) {
        std::vector<std::string> ids;
        for (const auto& server : *servers) ids.push_back(server.DeviceID);
        // The test console lists these two servers.
        EXPECT_EQ(ids, (std::vector<std::string>{"dev-alpha", "dev-beta"}));
      }
    } else {
      auto token = FreshAccessToken(core::Context::Background(), *cfg);
      result = token ? core::Status() : core::Fail(token.error());
      if (token) got = *token;
    }
    const auto after = account(*cfg);

    if (c.sentinel != nullptr) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(SameError(result.error(), *c.sentinel)) << result.error().message();
    } else if (!c.error.empty()) {
      ASSERT_FALSE(result);
      // The text before the ellipsis is the expected prefix; for "could not reach X: …" that is
      // "could not reach X: ". With no ellipsis, rfind gives npos and the whole message must match
      // as a prefix.
      auto prefix = c.error.substr(0, c.error.rfind("…"));
      EXPECT_TRUE(result.error().message().starts_with(prefix)) << result.error().message();
    } else {
      ASSERT_TRUE(result) << result.error().message();
      if (c.op == "token") {
        // The returned token is the stored one, which after a renewal is the new token.
        EXPECT_EQ(got, after.AccessToken);
      }
    }

    // The session: signed out wholly, renewed, or untouched; the settings beside it never change.
    if (c.cleared) {
      // A sign-out empties all the account fields, even when the clearing save then fails.
      EXPECT_EQ(after, config::Account{});
    } else if (c.renewed) {
      EXPECT_NE(after.AccessToken, access);
      EXPECT_EQ(after.UserID, before.UserID);
      bool omitted = c.settings.contains("refresh_omit");
      // With refresh_omit the answer leaves out refresh_token and expires_at, and renewSession
      // keeps the stored values, so both stay equal exactly when omitted; otherwise the console
      // rotates both.
      EXPECT_EQ(after.RefreshToken == refresh, omitted) << "the console rotates refresh tokens";
      EXPECT_EQ(after.ExpiresAt == before.ExpiresAt, omitted);
    } else {
      EXPECT_EQ(after, before);
    }
    {
      // Sign-out and renewal must leave the machine settings in memory as they were.
      std::shared_lock lk(*cfg);
      EXPECT_EQ(cfg->MachineFingerprint, "fp-1");
      EXPECT_EQ(cfg->MachineIDs.at("org-acme"), "m-1");
    }
    // Every change is saved, unless saving fails; nothing is written when nothing changed.
    if (c.saveFails || after == before) {
      // An unchanged account must cause no write, and a failing save leaves the old file, even
      // after a sign-out in memory.
      EXPECT_EQ(config::testing::ReadText(dir / ".client.yaml"), fileBefore);
    } else {
      // Otherwise the account on disk is the one in memory.
      auto reloaded = config::Load(dir.str());
      ASSERT_TRUE(reloaded);
      EXPECT_EQ((*reloaded)->Account, after);
    }
    if (c.noAccess) {
      // The call returns ErrSessionEnded before any request reaches the console.
      EXPECT_TRUE(console->Requests().empty()) << "no request without a token";
    }

    auto lines = log.Lines();
    // The count is exact, so an extra or a missing log line fails the case.
    ASSERT_EQ(lines.size(), c.logs.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.logs[i])) << lines[i];
      // Checks both the original tokens and the ones stored after the call.
      for (const auto& secret : {access, refresh, after.AccessToken, after.RefreshToken}) {
        if (!secret.empty()) {
          EXPECT_EQ(lines[i].find(secret), std::string::npos) << "a token was logged";
        }
      }
    }
  }
}

// Two callers rejected at the same moment renew one after the other, and the second exchanges
// the refresh token the first one stored: the console rotates refresh tokens, so the one both
// saw at first is no longer accepted by then.
TEST_F(Session, SimultaneousRejectionsRenewInTurn) {
  TempDir dir;
  core::Json tokens;
  auto cfg = signedIn(dir, tokens);
  const std::string access = tokens["access_token"], refresh = tokens["refresh_token"];
  console->Revoke(access);

  // The barrier holds both first attempts until each has the revoked token, so both are rejected
  // and both renew.
  std::barrier bothRejected(2);
  auto caller = [&] {
    bool first = true;
    return withFreshToken(core::Context::Background(), *cfg,
                          [&](const core::Context& ctx, const std::string& base, const std::string& token) {
                            if (first) {
                              first = false;
                              // The first attempt of each caller must use the revoked token.
                              EXPECT_EQ(token, access);
                              bothRejected.arrive_and_wait();
                            }
                            return FetchUser(ctx, base, token);
                          });
  };
  auto a = std::async(std::launch::async, caller);
  auto b = std::async(std::launch::async, caller);
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();

  auto exchanges = console->Requests("POST", "/api/client/auth/refresh");
  // One exchange per rejected caller; the renewal lock puts them in turn.
  ASSERT_EQ(exchanges.size(), 2u);
  const auto sent = [&](int i) { return exchanges[i]["json"]["refresh_token"].get<std::string>(); };
  // The second renewal reads the refresh token only after taking the lock, so it sends the rotated
  // one, and the console accepts it.
  EXPECT_EQ(sent(0), refresh);
  EXPECT_NE(sent(1), refresh);
  EXPECT_EQ(exchanges[1]["status"].get<int>(), 200);
  auto now = account(*cfg);
  // The second exchange rotated the token again, and its result is what is stored.
  EXPECT_NE(now.RefreshToken, sent(1)) << "the second renewal's token is stored";
  ASSERT_TRUE(FreshAccessToken(core::Context::Background(), *cfg));
}

// A caller waiting behind another renewal gives up when its own context ends, and a renewal cut
// short never signs the user out.
TEST_F(Session, WaitingForARenewalEndsWithTheCallersContext) {
  TempDir dir;
  core::Json tokens;
  auto cfg = signedIn(dir, tokens);
  console->Revoke(tokens["access_token"].get<std::string>());
  // The delayed refresh keeps the first renewal holding the lock while the waiters are tested.
  console->Fail({{"path", "/api/client/auth/refresh"}, {"delay", 60}});

  auto renewing = core::Context::Background().WithCancel();
  // This caller's context is cancelled only at the end, so its renewal stays under way throughout
  // the cases.
  auto first = std::async(std::launch::async, [&] { return FreshAccessToken(renewing, *cfg); });
  while (console->Requests("POST", "/api/client/auth/refresh").empty()) std::this_thread::sleep_for(10ms);

  struct Case {
    std::string Name;
    core::Context Ctx;
    const core::Error* cause;
  };
  // An already cancelled context leaves the lock's wait loop at once; the 200ms deadline wakes the
  // wait through wait_until.
  auto cancelled = core::Context::Background().WithCancel();
  cancelled.Cancel();
  const std::vector<Case> cases = {
      {"cancelled", cancelled, &core::ErrCanceled},
      {"deadline", core::Context::Background().WithTimeout(200ms), &core::ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Called directly so the caller waits on the lock held by the first renewal.
    auto r = renewSession(c.Ctx, *cfg);
    ASSERT_FALSE(r);
    // Lock wraps the context's own error, so the cause can still be found in the result.
    EXPECT_TRUE(core::Is(r.error(), *c.cause)) << r.error().message();
    // The first renewal still running proves the waiter returned because of its own context.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "it did not wait for the renewal under way";
  }

  // Cancelling ends the first exchange with ErrCanceled; signOutIfEnded acts only on
  // ErrSessionEnded, so the user stays signed in.
  renewing.Cancel();
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled)) << r.error().message();
  EXPECT_EQ(account(*cfg).UserID, "u-demo");
  // The waiters never reached the console.
  EXPECT_EQ(console->Requests("POST", "/api/client/auth/refresh").size(), 1u);
}

TEST_F(Session, SaveAndClearWriteTheAccountOnly) {
  TempDir dir;
  core::Json tokens;
  auto cfg = signedIn(dir, tokens);
  auto saved = config::Load(dir.str());
  ASSERT_TRUE(saved);
  // The reloaded account matches what signedIn passed to SaveSession.
  EXPECT_EQ((*saved)->Account, (config::Account{"u-demo", "demo@corvane.test", "Demo User",
                                                 tokens["access_token"].get<std::string>(),
                                                 tokens["refresh_token"].get<std::string>(), "2030-01-01T00:00:00Z"}));
  ASSERT_TRUE(ClearSession(*cfg));
  auto cleared = config::Load(dir.str());
  ASSERT_TRUE(cleared);
  EXPECT_EQ((*cleared)->Account, config::Account{});
  // Clearing leaves the settings beside the account as they were on disk.
  EXPECT_EQ((*cleared)->MachineFingerprint, "fp-1");
  EXPECT_EQ((*cleared)->BackendURL, console->url() + "/");

  // SaveSession sets the fields before saving, so a failed save still leaves the new session in
  // memory.
  cfg->AppDir = (dir / "gone").string();
  EXPECT_FALSE(SaveSession(*cfg, "a", "r", "", User{"u", "", "", ""})) << "the save's error is returned";
  EXPECT_EQ(account(*cfg).AccessToken, "a") << "the session stays in memory";
}

}  // namespace
}  // namespace cloud
