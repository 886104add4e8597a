// Provisioning end to end with a recording wrapper in the install directory, and the relay step
// against a stand-in on Syncthing's fixed REST address.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_support.h"
#include "core/log.h"
#include "syncthing/test_support.h"
#include "wan/syncthing_config.h"

namespace wan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config::testing::ReadText;
using config::testing::TempDir;
using config::testing::WriteText;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The service XML as an install holds it, with an empty STGUIAPIKEY value for WriteSyncthingConfig
// to fill in; some Failures cases replace or delete it.
constexpr char kPlaceholderXML[] =
    "<service>\n  <executable>/usr/bin/syncthing</executable>\n  <env name=\"STGUIAPIKEY\" value=\"\"/>\n</service>\n";

// Records each argument it is called with in "calls" beside itself and exits with the code in
// "exit-<argument>" (0 without one); with "hang-<argument>" present it first sleeps for a minute.
constexpr char kRecordingWrapper[] = R"sh(#!/bin/sh
dir=$(dirname "$0")
echo "$1" >> "$dir/calls"
[ -f "$dir/hang-$1" ] && sleep 60
[ -f "$dir/exit-$1" ] && exit "$(cat "$dir/exit-$1")"
exit 0
)sh";

// Each instance is a fresh temporary install directory holding the recording wrapper, at the path
// ServiceCommands uses, and the service XML. Its helpers steer the wrapper's exit codes and read
// back its calls.
class InstallDir {
 public:
  InstallDir() {
    WriteText(wrapper(), kRecordingWrapper);
    // owner_all makes the script runnable; the "wrapper not executable" case lowers it to
    // owner_read so that RunProcess cannot start it.
    fs::permissions(wrapper(), fs::perms::owner_all);
    WriteText(xml(), kPlaceholderXML);
  }
  std::string str() const { return dir_.str(); }
  fs::path wrapper() const { return syncthingWrapperPath(dir_.str()); }
  fs::path xml() const { return dir_ / std::string(kSyncthingServiceXMLFile); }
  fs::path keyFile() const { return dir_ / std::string(kSyncthingKeyFile); }

  // The wrapper reads this file on every later call with that argument, so a code holds until it
  // is overwritten: exitWith("stop", 0) later in a test replaces the earlier 62.
  void exitWith(const std::string& command, int code) const { WriteText(dir_ / ("exit-" + command), std::to_string(code)); }
  void hangOn(const std::string& command) const { WriteText(dir_ / ("hang-" + command), ""); }

  // The wrapper's calls since the last look.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(ReadText(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(dir_ / "calls");
    return out;
  }

 private:
  TempDir dir_;
};

// One install directory goes through three provisioning runs: first with a new key, then with
// nothing changed, then after the key file is deleted.
TEST(WriteSyncthingConfigTest, FirstStartThenPlainStartsThenANewKey) {
  InstallDir app;
  // 62 is not accepted for stop, so the restart logs it as an info line and provisioning goes on.
  app.exitWith("stop", 62);  // not running yet

  core::LogCapture log;
  ASSERT_TRUE(WriteSyncthingConfig(app.str()));
  const std::string key = SyncthingAPIKey(app.str());
  ASSERT_EQ(key.size(), 64u);
  EXPECT_THAT(ReadText(app.xml()), HasSubstr("<env name=\"STGUIAPIKEY\" value=\"" + key + "\"/>"));
  // A freshly generated key has to reach the service, so a stop and a start follow the install;
  // the start's 0 logs nothing.
  EXPECT_THAT(app.calls(), ElementsAre("install", "stop", "start"));
  EXPECT_THAT(log.Lines(), ElementsAre("info: syncthing: generated new API key at " + app.keyFile().string(),
                                       "info: syncthing: WAN sync service registered",
                                       "info: syncthing: API key published, restarting the WAN sync service",
                                       "info: syncthing: stop service (may not have been running): exit status 62"));

  // Already registered and running: nothing to say.
  app.exitWith("install", 73);
  // 73 is the Linux AlreadyInstalled code and 56 is in StartAlsoOK, so neither is logged. The key
  // is unchanged, so there is no restart and no stop call.
  app.exitWith("start", 56);
  core::LogCapture quiet;
  ASSERT_TRUE(WriteSyncthingConfig(app.str()));
  EXPECT_EQ(SyncthingAPIKey(app.str()), key);
  EXPECT_THAT(app.calls(), ElementsAre("install", "start"));
  EXPECT_THAT(quiet.Lines(), IsEmpty());

  // A deleted key file gives a new key, which only a restart hands to Syncthing.
  fs::remove(app.keyFile());
  app.exitWith("stop", 0);
  ASSERT_TRUE(WriteSyncthingConfig(app.str()));
  EXPECT_NE(SyncthingAPIKey(app.str()), key);
  EXPECT_THAT(app.calls(), ElementsAre("install", "stop", "start"));
}

// Each case starts from a fresh install directory and changes one thing. It then runs
// WriteSyncthingConfig with a 300ms command timeout and checks the error, the wrapper calls and
// the log lines.
TEST(WriteSyncthingConfigTest, Failures) {
  struct Case {
    std::string Name;
    std::function<void(const InstallDir&)> setup;
    // "XML" and "KEY" select checks against paths of this install directory; any other text is
    // compared whole after WRAPPER is replaced by the wrapper path.
    std::string error;                // WriteSyncthingConfig's error ("" for success), or its start
    std::vector<std::string> calls;   // of the wrapper
    std::vector<std::string> logged;  // lines beside the key's, in order
  };
  // In the cases that reach the service the key is new, so an install answering 73 still leads to
  // stop and start. In the XML and key cases the failure comes before any wrapper call.
  const std::vector<Case> cases = {
      {"no XML file: nothing to patch, the service still starts",
       [](const InstallDir& a) { fs::remove(a.xml()); }, "", {"install", "start"}, {"info: syncthing: WAN sync service registered"}},
      {"XML without placeholder",
       [](const InstallDir& a) { WriteText(a.xml(), "<service><env name='STGUIAPIKEY' value=''/></service>"); },
       "XML", {}, {}},
      {"key file that holds no key",
       [](const InstallDir& a) { WriteText(a.keyFile(), "<!DOCTYPE html>"); }, "KEY", {}, {}},
      {"wrapper missing", [](const InstallDir& a) { fs::remove(a.wrapper()); },
       "register WAN sync service: start WRAPPER: No such file or directory", {}, {}},
      {"wrapper not executable", [](const InstallDir& a) { fs::permissions(a.wrapper(), fs::perms::owner_read); },
       "register WAN sync service: start WRAPPER: Permission denied", {}, {}},
      {"install fails with an unknown code", [](const InstallDir& a) { a.exitWith("install", 5); },
       "register WAN sync service: exit status 5", {"install"}, {}},
      {"install hangs", [](const InstallDir& a) { a.hangOn("install"); },
       "register WAN sync service: WRAPPER install: did not end within 300ms, killed", {"install"}, {}},
      {"start answers 1, which counts as started", [](const InstallDir& a) { a.exitWith("install", 73); a.exitWith("start", 1); },
       "", {"install", "stop", "start"}, {"info: syncthing: API key published, restarting the WAN sync service"}},
      {"start fails: logged, provisioning still succeeds",
       [](const InstallDir& a) { a.exitWith("install", 73); a.exitWith("start", 2); },
       "", {"install", "stop", "start"},
       {"info: syncthing: API key published, restarting the WAN sync service", "warn: syncthing: start service: exit status 2"}},
      {"start hangs", [](const InstallDir& a) { a.exitWith("install", 73); a.hangOn("start"); },
       "", {"install", "stop", "start"},
       {"info: syncthing: API key published, restarting the WAN sync service",
        "warn: syncthing: start service: WRAPPER start: did not end within 300ms, killed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    InstallDir app;
    c.setup(app);
    const std::string xmlBefore = fs::exists(app.xml()) ? ReadText(app.xml()) : "";
    auto replace = [&](std::string text) {
      for (const auto& [word, value] : std::map<std::string, std::string>{{"WRAPPER", app.wrapper().string()}}) {
        if (auto at = text.find(word); at != std::string::npos) text.replace(at, word.size(), value);
      }
      return text;
    };
    core::LogCapture log;
    // 300ms keeps the hang cases short, because the wrapper's 60-second sleep is killed. Since 300
    // is not a whole number of seconds, the message reads "within 300ms".
    auto s = WriteSyncthingConfig(app.str(), 300ms);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else if (c.error == "XML") {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), app.xml().string() + ": no matching <env> placeholder to patch");
      EXPECT_EQ(ReadText(app.xml()), xmlBefore);
    } else if (c.error == "KEY") {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message(), HasSubstr(app.keyFile().string() + " does not hold an API key"));
      EXPECT_EQ(ReadText(app.xml()), xmlBefore);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), replace(c.error));
    }
    EXPECT_THAT(app.calls(), ElementsAreArray(c.calls));
    std::vector<std::string> lines;
    // The key-generation line carries the temporary key path, so it is filtered out rather than
    // listed in every case.
    for (const auto& l : log.Lines()) {
      if (!l.starts_with("info: syncthing: generated new API key")) lines.push_back(l);
    }
    std::vector<std::string> want;
    for (const auto& l : c.logged) want.push_back(replace(l));
    EXPECT_THAT(lines, ElementsAreArray(want));
  }
}

// A stand-in that owns Syncthing's fixed REST address for one test, under the lock that every
// user of that address takes.
class FixedAddressStandIn {
 public:
  // lock_ is the first member, so the port lock is held before the server binds. Members are
  // destroyed in reverse order, so the lock is released only after the server is gone.
  explicit FixedAddressStandIn(httplib::Server::Handler options) : lock_(syncthing::testing::kFixedPortLock) {
    srv_.set_keep_alive_timeout(1);
    srv_.Get("/rest/config/options", options);
    // Handlers run on the server's threads, so each PATCH body is stored under mu_ for patches()
    // to read from the test thread.
    srv_.Patch("/rest/config/options", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lk(mu_);
      patches_.push_back(req.body);
    });
    // A taken port is reported as a test failure, but the constructor carries on, and the test's
    // own expectations then fail as well.
    if (!srv_.bind_to_port("127.0.0.1", 13182)) ADD_FAILURE() << "127.0.0.1:13182 is taken";
    // The wait for is_running keeps the test from sending its first request before the server
    // accepts connections.
    thread_ = std::jthread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FixedAddressStandIn() {
    srv_.stop();
    thread_.join();
  }
  std::vector<std::string> patches() {
    std::lock_guard lk(mu_);
    return patches_;
  }

 private:
  syncthing::testing::FileLock lock_;
  httplib::Server srv_;
  std::mutex mu_;
  std::vector<std::string> patches_;
  std::jthread thread_;
};

// A Config holding only what EnsureSyncthingRelay reads: the install directory, for the key file,
// and the relay URL.
std::shared_ptr<config::Config> configFor(const std::string& appDir, const std::string& relay) {
  auto cfg = std::make_shared<config::Config>();
  cfg->AppDir = appDir;
  cfg->SyncthingRelayURL = relay;
  return cfg;
}

constexpr char kRelay[] = "relay://127.0.0.1:22067/?id=XW4UY46-VHRCAEN-OTRLIUX-BIIMJVP-KPVFKQW-4H5TU2H-MYSYKFX-S53S7AL";

// With an empty relay URL nothing is read or logged. With a relay but no key file in the
// directory, the single info line appears.
TEST(EnsureSyncthingRelayTest, NothingToDoWithoutARelayOrAKey) {
  TempDir app;
  core::LogCapture log;
  EnsureSyncthingRelay(*configFor(app.str(), ""));
  EXPECT_THAT(log.Lines(), IsEmpty());
  EnsureSyncthingRelay(*configFor(app.str(), kRelay));
  EXPECT_THAT(log.Lines(), ElementsAre("info: syncthing-relay: WAN sync not provisioned yet — skipping"));
}

// The key written by EnsureSyncthingKey must arrive as the X-API-Key header. The GET answer
// listing "default" must be replaced by one PATCH that lists only the relay.
TEST(EnsureSyncthingRelayTest, SetsTheRelayWithTheKeyFromTheKeyFile) {
  TempDir app;
  auto key = EnsureSyncthingKey(app.str());
  ASSERT_TRUE(key);
  std::mutex mu;
  std::string seenKey;
  FixedAddressStandIn st([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    seenKey = req.get_header_value("X-API-Key");
    res.set_content(R"({"listenAddresses":["default"],"relaysEnabled":true})", "application/json");
  });
  core::LogCapture log;
  EnsureSyncthingRelay(*configFor(app.str(), kRelay));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seenKey, *key);
  }
  EXPECT_THAT(st.patches(), ElementsAre(std::string(R"({"listenAddresses":[")") + kRelay + "\"]}"));
  EXPECT_THAT(log.Lines(), ElementsAre("info: syncthing: setting self-hosted relay as the only listenAddress"));
}

// Each case answers the GET badly and expects one warning that starts with the reason, and no
// PATCH. The cases are a 404, a 500 whose body is trimmed in the message, an HTML body that fails
// as JSON, and an answer delayed 3s past a 500ms deadline.
TEST(EnsureSyncthingRelayTest, ABadAnswerIsLoggedWithItsReason) {
  TempDir app;
  ASSERT_TRUE(EnsureSyncthingKey(app.str()));
  struct Case {
    int Status;
    std::string Body;
    std::chrono::milliseconds delay;
    std::string want;  // the start of the reason
  };
  const std::vector<Case> cases = {
      {404, "404 page not found", 0ms, "read options: syncthing: not found"},
      {500, "  config trouble\n", 0ms, "read options: syncthing /rest/config/options: status 500: config trouble"},
      {200, "<!DOCTYPE html><html>Syncthing</html>", 0ms, "read options: json: "},
      {200, "{}", 3s, "read options: syncthing /rest/config/options: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    FixedAddressStandIn st([&](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(c.delay);
      res.status = c.Status;
      res.set_content(c.Body, "text/html");
    });
    core::LogCapture log;
    // The 500ms deadline is what turns the 3s delay into a request error.
    EnsureSyncthingRelay(*configFor(app.str(), kRelay), 500ms);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("warn: syncthing-relay: could not configure relay: " + c.want));
    EXPECT_THAT(st.patches(), IsEmpty());
  }
}

// The port lock is held with no server listening, so the connection fails, and meanwhile no other
// test can bind the port.
TEST(EnsureSyncthingRelayTest, NoSyncthingAtAll) {
  TempDir app;
  ASSERT_TRUE(EnsureSyncthingKey(app.str()));
  syncthing::testing::FileLock lock(syncthing::testing::kFixedPortLock);
  core::LogCapture log;
  EnsureSyncthingRelay(*configFor(app.str(), kRelay));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("warn: syncthing-relay: could not configure relay: read options: "
                                                    "syncthing /rest/config/options: "));
}

}  // namespace
}  // namespace wan
