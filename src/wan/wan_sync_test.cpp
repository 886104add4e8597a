// The WAN backup loop against the console stand-in and the real Syncthing (a sandbox with all
// outside traffic off), seen through a proxy that records every Syncthing request. Waits are an
// hour long, so every pass after the first is one a Poke asked for.
#include "wan/wan_sync.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/test_support.h"
#include "config/test_support.h"
#include "core/log.h"
#include "syncthing/records.h"
#include "syncthing/test_support.h"
#include "wan/syncthing_config.h"

namespace wan {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Valid Syncthing device IDs of devices that do not exist.
constexpr char kPeer[] = "XW4UY46-VHRCAEN-OTRLIUX-BIIMJVP-KPVFKQW-4H5TU2H-MYSYKFX-S53S7AL";
constexpr char kOtherPeer[] = "AL4V3SV-WOXMPPL-7OSHTP5-YBPGQTN-6CBXKHB-D5DWSIJ-563UQMW-5JXZFAO";

class WANSyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    console_ = new cloud::testing::ConsoleStandIn();
    st_ = new syncthing::testing::Sandbox();
  }
  static void TearDownTestSuite() {
    delete st_;
    delete console_;
  }

  void SetUp() override {
    console_->Reset();
    // The demo user belongs to a second organisation too, with a server there.
    console_->Control("POST", "/_test/state",
                      {{"users", {{{"id", "u-demo"}, {"orgs", {{"org-acme", "admin"}, {"org-other", "member"}}}}}}});
    console_->Settings({{"pair_on_create", false}});
    config::testing::WriteText(app_ / ".client.yaml", "jwt_secret: s\nbackend_url: " + console_->url() + "\n");
    config::testing::WriteText(app_ / std::string(kSyncthingKeyFile), st_->apiKey() + "\n");
    cfg_ = *config::Load(app_.str());
    const core::Json tokens = console_->IssueTokens();
    cfg_->Account = {.UserID = "u-demo",
                     .AccessToken = tokens["access_token"],
                     .RefreshToken = tokens["refresh_token"]};
    cfg_->MachineFingerprint = "fp-" + app_.path().filename().string();
    cfg_->InstallerVersion = "1.0.2";
    ASSERT_TRUE(cfg_->Save());
  }

  void TearDown() override { sync_.reset(); }

  // The loop, not started yet.
  WANSync& sync(std::function<std::string()> hostName = [] { return std::string("test-host"); }) {
    WANSyncOptions opts{.SyncthingURL = proxy_.baseURL(), .PassWait = 1h, .RetryWait = 1h,
                        .HostName = std::move(hostName)};
    opts.AfterPass = [this](bool ok) {
      std::lock_guard lk(passMu_);
      passes_.push_back(ok);
      passCv_.notify_all();
    };
    sync_ = std::make_unique<WANSync>(cfg_, opts);
    return *sync_;
  }

  // Waits until `n` passes have ended in all; their outcomes.
  std::vector<bool> waitPasses(std::size_t n) {
    std::unique_lock lk(passMu_);
    if (!passCv_.wait_for(lk, 60s, [&] { return passes_.size() >= n; })) ADD_FAILURE() << "only " << passes_.size() << " passes";
    return passes_;
  }
  std::size_t passCount() {
    std::lock_guard lk(passMu_);
    return passes_.size();
  }
  // One more pass, asked for with a Poke.
  bool pokedPass() {
    std::size_t before = passCount();
    sync_->Poke();
    return waitPasses(before + 1).back();
  }

  std::string folderDir(const std::string& name) const {
    auto p = app_.path() / name;
    std::filesystem::create_directories(p);
    return p.string();
  }

  std::string registerIn(const std::string& org) {
    auto id = sync_->EnsureRegistered(core::Context::Background(), org);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }

  // A backup in the console, as the API creates it; paired when a folder ID is given.
  std::string createBackup(const std::string& machine, const std::string& path, const std::string& folder = "",
                           const std::string& peer = kPeer) {
    auto b = cloud::CreateBackup(core::Context::Background(), console_->url(), cfg_->Account.AccessToken, "dev-alpha",
                                 machine, path, "/volume1/backups/x", true);
    EXPECT_TRUE(b) << b.error().message();
    if (!folder.empty()) pair(b->ID, folder, peer);
    return b->ID;
  }
  void pair(const std::string& backup, const std::string& folder, const std::string& peer = kPeer) {
    console_->Control("POST", "/_test/backups/" + backup + "/pair",
                      {{"peer_device_id", peer}, {"syncthing_folder_id", folder}});
  }
  void changeBackup(const std::string& backup, core::Json fields) {
    fields["id"] = backup;
    console_->Control("POST", "/_test/state", {{"backups", {fields}}});
  }

  // The folder as Syncthing has it; null when it has none.
  core::Json folder(const std::string& id) const {
    auto res = st_->Rest("GET", "/rest/config/folders/" + id);
    return res.Status == 200 ? core::Json::parse(res.Body) : core::Json();
  }

  inline static cloud::testing::ConsoleStandIn* console_ = nullptr;
  inline static syncthing::testing::Sandbox* st_ = nullptr;
  config::testing::TempDir app_;
  std::shared_ptr<config::Config> cfg_;
  syncthing::testing::RecordingProxy proxy_{st_->baseURL()};
  std::mutex passMu_;
  std::condition_variable passCv_;
  std::vector<bool> passes_;
  std::unique_ptr<WANSync> sync_;
};

TEST_F(WANSyncTest, RegistersOncePerOrganisationAndKeepsTheMachineID) {
  auto& w = sync();
  const std::string acme = registerIn("org-acme");
  EXPECT_EQ(registerIn("org-acme"), acme);
  const std::string other = registerIn("org-other");
  EXPECT_NE(other, acme);

  const core::Json sent = console_->Requests("POST", "/api/client/machines/register");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["json"], (core::Json{{"org_id", "org-acme"},
                                         {"fingerprint", cfg_->MachineFingerprint},
                                         {"name", "test-host"},
                                         {"platform", "linux"},
                                         {"installer_version", "1.0.2"},
                                         {"syncthing_device_id", st_->deviceID()}}));
  // Kept in the file, so a restart registers nothing again.
  auto reloaded = config::Load(app_.str());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->MachineIDs, (std::map<std::string, std::string>{{"org-acme", acme}, {"org-other", other}}));

  // Refusals come back as the console's words; nothing is stored.
  auto refused = w.EnsureRegistered(core::Context::Background(), "org-nobody");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "organisation not found");
  EXPECT_FALSE(cfg_->MachineIDs.contains("org-nobody"));
}

TEST_F(WANSyncTest, RegistersUnderAFallbackNameWithoutHostNameOrSyncthing) {
  config::testing::WriteText(app_ / std::string(kSyncthingKeyFile), "");
  sync([] { return std::string(); });
  registerIn("org-acme");
  const core::Json sent = console_->Requests("POST", "/api/client/machines/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["json"]["name"], "Corvane Auto Backup");
  EXPECT_FALSE(sent[0]["json"].contains("syncthing_device_id"));
}

TEST_F(WANSyncTest, FollowsTheConsolesBackupThroughItsLife) {
  auto& w = sync();
  const std::string machine = registerIn("org-acme");
  const std::string path = folderDir("Documents");
  const std::string backup = createBackup(machine, path);
  const std::string folderID = "cvb-life-" + machine;
  core::LogCapture log;
  w.Start();

  // Listed but not paired yet: logged on every pass, nothing in Syncthing.
  EXPECT_THAT(waitPasses(1), ElementsAre(true));
  EXPECT_THAT(log.Lines(), Contains("info: wan sync: backup " + backup + " not ready to pair yet (no peer/folder id)"));
  EXPECT_THAT(proxy_.Writes(), IsEmpty());

  // Paired by the console: configured at the next pass, which a Poke starts at once.
  pair(backup, folderID);
  EXPECT_TRUE(pokedPass());
  const core::Json f = folder(folderID);
  ASSERT_FALSE(f.is_null());
  EXPECT_EQ(f["path"], path);
  EXPECT_EQ(f["type"], "sendonly");
  EXPECT_EQ(f["paused"], false);
  std::vector<std::string> devices;
  for (const auto& d : f["devices"]) devices.push_back(d["deviceID"]);
  EXPECT_THAT(devices, UnorderedElementsAre(st_->deviceID(), kPeer));
  EXPECT_EQ(st_->RestJSON("/rest/db/ignores?folder=" + folderID)["ignore"],
            core::Json(std::vector<std::string>(syncthing::kIgnorePatterns.begin(), syncthing::kIgnorePatterns.end())));
  EXPECT_THAT(log.Lines(), Contains("info: wan sync: backup " + backup + " configured (" + path + " -> Alpha NAS)"));

  // Unchanged, or changed only in what Syncthing does not care about: not a single request.
  proxy_.Take();
  EXPECT_TRUE(pokedPass());
  changeBackup(backup, {{"server_name", "Renamed NAS"}, {"role", "other"}, {"server_device_id", "dev-beta"}});
  EXPECT_TRUE(pokedPass());
  EXPECT_THAT(proxy_.Take(), ElementsAre("GET /rest/system/status", "GET /rest/system/status"));

  // Disabled: the folder is paused; enabled again: resumed.
  changeBackup(backup, {{"is_enabled", false}});
  EXPECT_TRUE(pokedPass());
  EXPECT_EQ(folder(folderID)["paused"], true);
  changeBackup(backup, {{"is_enabled", true}});
  EXPECT_TRUE(pokedPass());
  EXPECT_EQ(folder(folderID)["paused"], false);

  // Deleted in the console: the folder goes, the files stay.
  ASSERT_TRUE(cloud::DeleteBackup(core::Context::Background(), console_->url(), cfg_->Account.AccessToken, backup));
  EXPECT_TRUE(pokedPass());
  EXPECT_TRUE(folder(folderID).is_null());
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_THAT(log.Lines(), Contains("info: wan sync: backup " + backup + " removed, tearing down folder"));
  proxy_.Take();
  EXPECT_TRUE(pokedPass());
  EXPECT_THAT(proxy_.Writes(), IsEmpty());
}

TEST_F(WANSyncTest, ABackupDeletedWhileTheProgramWasDownLosesItsFolderAtTheNextStart) {
  const std::string machine = [&] {
    sync();
    return registerIn("org-acme");
  }();
  const std::string keptFolder = "cvb-kept-" + machine, goneFolder = "cvb-gone-" + machine;
  createBackup(machine, folderDir("Kept"), keptFolder);
  const std::string gone = createBackup(machine, folderDir("Gone"), goneFolder);
  sync_->Start();
  EXPECT_THAT(waitPasses(1), ElementsAre(true));
  ASSERT_FALSE(folder(goneFolder).is_null());

  // The program ends (a kill keeps no more than this), and the backup is deleted meanwhile.
  sync_.reset();
  ASSERT_TRUE(cloud::DeleteBackup(core::Context::Background(), console_->url(), cfg_->Account.AccessToken, gone));
  {
    std::lock_guard lk(passMu_);
    passes_.clear();
  }
  core::LogCapture log;
  sync().Start();
  EXPECT_THAT(waitPasses(1), ElementsAre(true));
  EXPECT_TRUE(folder(goneFolder).is_null());
  EXPECT_FALSE(folder(keptFolder).is_null());
  EXPECT_THAT(log.Lines(), Contains("info: wan sync: backup " + gone + " removed, tearing down folder"));

  // Torn down once: the next start has nothing more to remove.
  sync_.reset();
  {
    std::lock_guard lk(passMu_);
    passes_.clear();
  }
  proxy_.Take();
  sync().Start();
  EXPECT_THAT(waitPasses(1), ElementsAre(true));
  for (const auto& request : proxy_.Writes()) EXPECT_THAT(request, Not(HasSubstr(goneFolder)));
}

TEST_F(WANSyncTest, AFailingBackupListTearsNothingDown) {
  auto& w = sync();
  const std::string acme = registerIn("org-acme");
  const std::string other = registerIn("org-other");
  createBackup(acme, folderDir("keep"), "cvb-keep-" + acme);
  // A backup of the other organisation's machine, deleted while its list cannot be read.
  auto created = cloud::CreateBackup(core::Context::Background(), console_->url(), cfg_->Account.AccessToken,
                                     "dev-gamma", other, folderDir("gone"), "/srv/x", true);
  ASSERT_TRUE(created);
  pair(created->ID, "cvb-gone-" + other);
  w.Start();
  ASSERT_THAT(waitPasses(1), ElementsAre(true));
  ASSERT_FALSE(folder("cvb-gone-" + other).is_null());
  ASSERT_TRUE(cloud::DeleteBackup(core::Context::Background(), console_->url(), cfg_->Account.AccessToken, created->ID));
  cloud::testing::ShortTimeout shortTimeout(1s);

  const std::string list = "/api/client/backups";
  const std::vector<std::pair<std::string, core::Json>> faults = {
      {"5xx", {{"path", list}, {"status", 503}, {"body", {{"detail", "maintenance"}}}}},
      {"HTML page", {{"path", list}, {"status", 502}, {"body", "<html><body>Bad Gateway</body></html>"}}},
      {"empty 200", {{"path", list}, {"status", 200}, {"body", ""}}},
      {"HTML 200", {{"path", list}, {"status", 200}, {"body", "<html>sign in</html>"}}},
      {"no answer in time", {{"path", list}, {"delay", 3}}},
      // Twice: a GET that dies on a reused connection is sent once more on a new one.
      {"dropped", {{"path", list}, {"drop", true}, {"times", 2}}},
  };
  for (const auto& [name, rule] : faults) {
    SCOPED_TRACE(name);
    core::LogCapture log;
    console_->Fail(rule);
    proxy_.Take();
    EXPECT_FALSE(pokedPass());
    EXPECT_THAT(proxy_.Writes(), IsEmpty());
    EXPECT_FALSE(folder("cvb-gone-" + other).is_null());
    EXPECT_FALSE(folder("cvb-keep-" + acme).is_null());
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("warn: wan sync: fetch backups for machine ")));
    console_->Control("DELETE", "/_test/failures");
  }

  // Once every list is read again, the deleted backup's folder goes and the other stays.
  EXPECT_TRUE(pokedPass());
  EXPECT_TRUE(folder("cvb-gone-" + other).is_null());
  EXPECT_FALSE(folder("cvb-keep-" + acme).is_null());
}

TEST_F(WANSyncTest, UnusableEntriesAreSkippedAndTheRestConfigured) {
  auto& w = sync();
  const std::string machine = registerIn("org-acme");
  const std::string good = folderDir("good"), second = folderDir("second");
  const std::string folderID = "cvb-shared-" + machine;
  auto entry = [](std::string id, std::string dir, std::string peer, std::string path) {
    return core::Json{{"id", id}, {"is_enabled", true}, {"source_path", path}, {"peer_device_id", peer},
                      {"syncthing_folder_id", dir}, {"server_name", "Alpha NAS"}};
  };
  const core::Json listed = {
      {"backups",
       {
           entry("", "cvb-noid", kPeer, good),                         // no id
           entry("b\n2", "cvb-ctl", kPeer, good),                      // an id no backup can have
           entry("b-1", "cvb-first-try", kPeer, good),                 // replaced by the later b-1
           entry("b-1", folderID, kPeer, good),                        //
           entry("b-2", folderID, kOtherPeer, second),                 // the same folder as b-1
           entry("b-3", "../cvb", kPeer, good),                        // unusable folder id
           entry("b-4", "cvb-bad-peer", "peer/../../x", good),         // unusable device id
           entry("b-5", "cvb-relative", kPeer, "relative/dir"),        // not an absolute local path
           entry("b-6", "cvb-climbs", kPeer, good + "/../../etc"),     // climbs out
       }}};
  console_->Fail({{"method", "GET"}, {"path", "/api/client/backups"}, {"status", 200}, {"body", listed}});
  core::LogCapture log;
  w.Start();
  ASSERT_THAT(waitPasses(1), ElementsAre(true));

  EXPECT_EQ(folder(folderID)["path"], good);
  for (const char* id : {"cvb-noid", "cvb-ctl", "cvb-first-try", "cvb-bad-peer", "cvb-relative", "cvb-climbs"})
    EXPECT_TRUE(folder(id).is_null()) << id;
  // Nothing unchecked reached Syncthing: b-1's requests were the only ones.
  const std::string device = std::string("/rest/config/devices/") + kPeer, dir = "/rest/config/folders/" + folderID,
                    ignores = "/rest/db/ignores?folder=" + folderID;
  for (const auto& r : proxy_.Take()) {
    EXPECT_THAT(r, ::testing::AnyOf("GET /rest/system/status", "GET " + device, "PUT " + device, "GET " + dir,
                                    "PUT " + dir, "GET " + ignores, "POST " + ignores));
  }
  EXPECT_THAT(log.Lines(), Contains("info: wan sync: backup b-1 configured (" + good + " -> Alpha NAS)"));
  EXPECT_THAT(log.Lines(), Contains("warn: wan sync: reconcile backup b-2: folder " + folderID +
                                    " already belongs to backup b-1"));
  EXPECT_THAT(log.Lines(), Contains("warn: wan sync: reconcile backup b-3: unusable folder id \"../cvb\""));
  EXPECT_THAT(log.Lines(), Contains("warn: wan sync: reconcile backup b-4: unusable peer device id \"peer/../../x\""));
  EXPECT_THAT(log.Lines(), Contains("warn: wan sync: reconcile backup b-5: unusable source path \"relative/dir\""));
  EXPECT_THAT(log.Lines(), Contains("warn: wan sync: machine " + machine + " lists a backup with an unusable id \"\"; ignored"));
  EXPECT_THAT(log.Lines(), Contains("warn: wan sync: machine " + machine + " lists a backup with an unusable id \"b\\n2\"; ignored"));
}

TEST_F(WANSyncTest, PokesDuringOnePassGiveOneMorePass) {
  auto& w = sync();
  registerIn("org-acme");
  w.Start();
  ASSERT_THAT(waitPasses(1), ElementsAre(true));

  // The next pass waits a second for its backup list; two wake-ups arrive meanwhile.
  console_->Fail({{"path", "/api/client/backups"}, {"delay", 1}});
  console_->ClearRequests();
  w.Poke();
  for (int i = 0; i < 100 && console_->Requests("GET", "/api/client/backups").empty(); ++i) std::this_thread::sleep_for(20ms);
  w.Poke();
  w.Poke();
  EXPECT_THAT(waitPasses(3), ElementsAre(true, true, true));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(passCount(), 3u);
}

TEST_F(WANSyncTest, ReportsTheDeviceIDToEveryMachineAndStoresItOnlyWhenAllHaveIt) {
  auto& w = sync();
  const std::string acme = registerIn("org-acme");
  const std::string other = registerIn("org-other");
  cfg_->SyncthingDeviceID = "";
  ASSERT_TRUE(cfg_->Save());
  console_->ClearRequests();
  // org-acme's machine comes first, and refuses once: the other is not asked in that pass.
  console_->Fail({{"method", "POST"}, {"path", "/api/client/machines/" + acme + "/syncthing-device-id"}, {"status", 500}});
  core::LogCapture log;
  w.Start();
  EXPECT_THAT(waitPasses(1), ElementsAre(true));
  EXPECT_THAT(log.Lines(), Contains("warn: wan sync: report syncthing device id: Corvane returned HTTP 500"));
  EXPECT_EQ(console_->Requests("POST", "/api/client/machines/*").size(), 1u);
  EXPECT_EQ((*config::Load(app_.str()))->SyncthingDeviceID, "");

  EXPECT_TRUE(pokedPass());
  const core::Json reports = console_->Requests("POST", "/api/client/machines/*");
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1]["path"], "/api/client/machines/" + acme + "/syncthing-device-id");
  EXPECT_EQ(reports[2]["path"], "/api/client/machines/" + other + "/syncthing-device-id");
  EXPECT_EQ(reports[2]["json"], (core::Json{{"syncthing_device_id", st_->deviceID()}}));
  EXPECT_EQ((*config::Load(app_.str()))->SyncthingDeviceID, st_->deviceID());

  // Known now: no more reports.
  EXPECT_TRUE(pokedPass());
  EXPECT_EQ(console_->Requests("POST", "/api/client/machines/*").size(), 3u);
}

TEST_F(WANSyncTest, APassStopsEarlyWithoutWhatItNeeds) {
  struct Case {
    std::string Name;
    std::function<void()> setup;
  };
  const std::vector<Case> cases = {
      {"signed out", [&] { cfg_->Account = {}; }},
      {"no fingerprint", [&] { cfg_->MachineFingerprint = ""; }},
      {"session ended", [&] { console_->Control("POST", "/_test/tokens/revoke", {{"user_id", "u-demo"}}); }},
      {"no Syncthing key", [&] { config::testing::WriteText(app_ / std::string(kSyncthingKeyFile), ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    auto& w = sync();
    registerIn("org-acme");
    console_->ClearRequests();
    c.setup();
    const std::size_t before = passCount();
    w.Start();
    EXPECT_FALSE(waitPasses(before + 1).back());
    EXPECT_THAT(console_->Requests("GET", "/api/client/backups"), IsEmpty());
    sync_.reset();
  }
}

TEST_F(WANSyncTest, StopCancelsTheRequestsOfAPassUnderWay) {
  auto& w = sync();
  // Answered after five seconds, well within the console client's time-out: only the
  // cancellation can make the pass fail.
  console_->Fail({{"path", "/api/users/me"}, {"delay", 5}});
  w.Start();
  for (int i = 0; i < 200 && console_->Requests("GET", "/api/users/me").empty(); ++i) std::this_thread::sleep_for(10ms);
  w.Stop();
  EXPECT_THAT(waitPasses(1), ElementsAre(false));
}

}  // namespace
}  // namespace wan
