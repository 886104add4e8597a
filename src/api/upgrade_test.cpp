/*
 * Tests the upgrade routes through a router whose configuration points at a loopback console, with
 * 1.0.2 installed. RunStream runs a streaming reply in place, so a test decides when a stream runs
 * and can hold one open while it posts others. The console answers only the check path, with a
 * status and body set per case. Its default body offers no update, so a client upgrade stream
 * stops at already_latest and never downloads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api.h"
#include "api/test_support.h"
#include "core/test_loopback_server.h"

namespace api {
namespace {

using namespace api::testing;

// Collects what a streaming reply writes.
struct Collect : ReplyWriter {
  std::string text;
  // Always reports success, so a stream under test never sees a departed client.
  bool Write(std::string_view data) override {
    text += data;
    return true;
  }
};

// Replies without a stream already carry their body, because Do copies it out.
std::string RunStream(Reply& res) {
  if (!res.Stream) return res.Body;
  Collect w;
  res.Stream(w);
  return w.text;
}

// A console that answers the check with a status and body set per case.
class Console : public core::testing::LoopbackServer {
 public:
  Console() {
    srv.Get("/api/installer/upgrade/check", [this](const httplib::Request&, httplib::Response& res) {
      res.status = Status;
      res.set_content(Body, "application/json");
    });
    Start();
  }
  int Status = 200;
  std::string Body = R"({"latest_version":"1.0.2","has_update":false})";
};

class UpgradeRoutes : public ::testing::Test {
 protected:
  // Runs after every member initializer, so Cfg exists. The backend and the installed version are
  // set under the config's lock before any request.
  UpgradeRoutes() {
    std::unique_lock lk(*Cfg);
    Cfg->BackendURL = console.base();
    Cfg->InstallerVersion = "1.0.2";
  }
  Reply Post(const std::string& path) { return Do(*router, "POST", path, Bearer(token)); }

  Console console;
  config::testing::TempDir dir;
  std::shared_ptr<config::Config> Cfg = SignedInConfig(dir);
  // A version unlike the installed 1.0.2, so the events show that the installed version is the one
  // reported.
  Deps deps{.Cfg = Cfg, .Version = "9.9.9"};
  std::unique_ptr<Router> router = NewRouter(deps);
  std::string token = *mintLocalSession(*Cfg);
};

// A refused stream still answers 200 with an event stream, but carries only this one error event.
constexpr std::string_view kBusyEvent = "event: error\ndata: {\"error\":\"an upgrade is already in progress\"}\n\n";

TEST_F(UpgradeRoutes, OneStreamAtATimeAcrossBinariesApplyAndConfig) {
  // Its stream has not run yet, so this reply keeps the in-progress flag taken while the other
  // routes are tried.
  Reply first = Post("/api/upgrade/px/binaries");
  ASSERT_TRUE(first.Stream);
  for (const char* path : {"/api/upgrade/px/binaries", "/api/upgrade/px/apply", "/api/upgrade/px/config"}) {
    Reply second = Post(path);
    EXPECT_EQ(second.Status, 200) << path;
    EXPECT_EQ(second.Header("Content-Type"), "text/event-stream") << path;
    EXPECT_EQ(RunStream(second), kBusyEvent) << path;
  }
  // Running the stream to its end releases the flag, so the config route that follows is no longer
  // refused.
  EXPECT_EQ(RunStream(first),
            "event: progress\ndata: {\"phase\":\"checking\"}\n\n"
            "event: done\ndata: {\"status\":\"already_latest\",\"version\":\"1.0.2\"}\n\n");
  // Released at the end of the stream.
  Reply config = Post("/api/upgrade/px/config");
  EXPECT_EQ(RunStream(config), "event: done\ndata: {\"status\":\"already_latest\",\"version\":\"1.0.2\"}\n\n");
}

// The server never runs a stream whose client left before the header went out.
TEST_F(UpgradeRoutes, AStreamThatNeverRanDoesNotKeepTheFlag) {
  { Reply abandoned = Post("/api/upgrade/px/apply"); }
  // The abandoned reply was destroyed with its stream unrun, and that dropped the last hold, so
  // this stream is not refused.
  Reply next = Post("/api/upgrade/px/binaries");
  EXPECT_THAT(RunStream(next), ::testing::StartsWith("event: progress\n"));
}

TEST_F(UpgradeRoutes, CheckRepliesWithTheAnswerOr502) {
  // The reply keeps the known fields in a fixed order, drops the extra "x", and ends with a
  // newline.
  console.Body = R"({"latest_version":"1.1.0","current_version":"1.0.2","has_update":true,"binaries":{"corvane_client":"http://h/b"},"platform":"linux","client":"client","x":1})";
  Reply ok = Do(*router, "GET", "/api/upgrade/px/check", Bearer(token));
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Body, R"({"latest_version":"1.1.0","current_version":"1.0.2","has_update":true,)"
                     R"("binaries":{"corvane_client":"http://h/b"},"platform":"linux","client":"client"})"
                     "\n");
  struct Case {
    int Status;
    std::string body, error;
  };
  // HTTP 500 and an unparsable body are the check's own errors, so their messages come through
  // unprefixed, with status 502.
  for (const auto& c : {Case{500, "{}", "update server returned HTTP 500"},
                        Case{200, "not json", "invalid response from update server: "}}) {
    console.Status = c.Status;
    console.Body = c.body;
    Reply r = Do(*router, "GET", "/api/upgrade/px/check", Bearer(token));
    EXPECT_EQ(r.Status, 502);
    EXPECT_THAT(core::Json::parse(r.Body)["error"].get<std::string>(), ::testing::StartsWith(c.error));
  }
  {
    std::unique_lock lk(*Cfg);
    Cfg->BackendURL = "http://127.0.0.1:1";
  }
  // An unreachable console is not one of the check's own errors, so its message gets the "could
  // not check for updates: " prefix.
  Reply down = Do(*router, "GET", "/api/upgrade/px/check", Bearer(token));
  EXPECT_EQ(down.Status, 502);
  EXPECT_THAT(core::Json::parse(down.Body)["error"].get<std::string>(), ::testing::StartsWith("could not check for updates: "));
}

TEST_F(UpgradeRoutes, RestartAndSyncServicesAnswerAtOnce) {
  Reply restart = Post("/api/upgrade/restart-device-admin");
  EXPECT_EQ(restart.Header("Content-Type"), "application/json");
  // The answer line is written before the stream waits and calls the restart hook.
  EXPECT_EQ(RunStream(restart), "{\"status\":\"restarting\"}\n");
  Reply sync = Post("/api/upgrade/sync-services");
  // Sync-services always answers with an empty list.
  EXPECT_EQ(sync.Body, "{\"synced\":[]}\n");
}

}  // namespace
}  // namespace api
