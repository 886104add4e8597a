// Reconcile, RemoveFolder and EnsureListenAddresses against the real Syncthing (a sandbox with all
// outside traffic off), seen through a proxy that records every request the client makes.
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "syncthing/client.h"
#include "syncthing/records.h"
#include "syncthing/test_support.h"

namespace syncthing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Valid device IDs (check characters included) of devices that do not exist.
constexpr char kPeerA[] = "XW4UY46-VHRCAEN-OTRLIUX-BIIMJVP-KPVFKQW-4H5TU2H-MYSYKFX-S53S7AL";
constexpr char kPeerB[] = "AL4V3SV-WOXMPPL-7OSHTP5-YBPGQTN-6CBXKHB-D5DWSIJ-563UQMW-5JXZFAO";
constexpr char kPeerC[] = "4HLYIIT-L7TGGXK-3GIDGTH-YLMG2HB-SCI3ZDG-PEGXM7K-5QK52LR-QEJ4BQX";
// A fourth device, registered directly in the drift test so a folder can be shared with it.
constexpr char kThird[] = "F6UEVOO-ZC7ZVGF-PWMFOO5-3UVVXMB-EY3FUWN-HWCZBNI-523YHT2-Y76L2AN";

// Device IDs in Syncthing's order; callers compare them unordered.
std::vector<std::string> deviceIDs(const core::Json& folder) {
  std::vector<std::string> ids;
  for (const auto& d : folder["devices"]) ids.push_back(d["deviceID"].get<std::string>());
  return ids;
}

std::vector<std::string> fixedPatterns() { return {kIgnorePatterns.begin(), kIgnorePatterns.end()}; }

// One sandbox Syncthing serves the whole suite, so its state carries over between tests; each test
// uses its own folder IDs.
class LiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { st_ = new testing::Sandbox(); }
  static void TearDownTestSuite() {
    delete st_;
    st_ = nullptr;
  }

  const testing::Sandbox& st() const { return *st_; }
  // Goes through proxy_, so every request this client makes is recorded.
  Client client() const { return Client::New(proxy_.baseURL(), st_->apiKey()); }

  // The folder directory is created under the sandbox scratch area before the folder names it.
  std::string folderDir(const std::string& name) const {
    auto p = st_->scratch() / name;
    std::filesystem::create_directories(p);
    return p.string();
  }

  core::Status reconcile(const CrossDeviceConfig& b) { return Reconcile(core::Context::Background(), client(), b); }

  // Changes Syncthing's folder directly, not through Client, to create drift for the next
  // Reconcile.
  void patchFolder(const std::string& id, const std::string& json) const {
    auto res = st().Rest("PATCH", "/rest/config/folders/" + id, json);
    ASSERT_EQ(res.Status, 200) << res.Body;
  }

  std::vector<std::string> ignores(const std::string& id) const {
    const core::Json j = st().RestJSON("/rest/db/ignores?folder=" + id);
    std::vector<std::string> out;
    for (const auto& p : j["ignore"]) out.push_back(p.get<std::string>());
    return out;
  }

  static testing::Sandbox* st_;
  // Built from st_, which SetUpTestSuite sets before any fixture is constructed.
  testing::RecordingProxy proxy_{st_->baseURL()};
};

testing::Sandbox* LiveTest::st_ = nullptr;

// The two backups cover both roles and both enabled states: sendonly and running, and receiveonly,
// paused, with ignoreDelete.
TEST_F(LiveTest, CreatesExactlyTheBackupThenOnlyReads) {
  struct Case {
    CrossDeviceConfig backup;
    std::string type;
  };
  const std::vector<Case> cases = {
      {{"cvb-create-src", folderDir("src"), kPeerA, "source", true}, "sendonly"},
      {{"cvb-create-dst", folderDir("dst"), kPeerB, "target", false}, "receiveonly"},
  };
  for (const auto& c : cases) {
    const auto& b = c.backup;
    SCOPED_TRACE(b.FolderID);
    core::LogCapture log;
    ASSERT_TRUE(reconcile(b));
    const std::string device = std::string("/rest/config/devices/") + b.PeerDeviceID;
    const std::string folder = "/rest/config/folders/" + b.FolderID;
    const std::string ignore = "/rest/db/ignores?folder=" + b.FolderID;
    // A first run on a clean Syncthing: all three steps read and then write, seven requests in
    // all.
    EXPECT_THAT(proxy_.Take(), ElementsAre("GET /rest/system/status", "GET " + device, "PUT " + device,
                                           "GET " + folder, "PUT " + folder, "GET " + ignore, "POST " + ignore));
    EXPECT_THAT(log.Lines(), ElementsAre("info: syncthing: adding backup peer " + b.PeerDeviceID,
                                         "info: syncthing: creating folder " + b.FolderID + " (" + c.type + ") at " + b.Path,
                                         "info: syncthing: writing ignore patterns for folder " + b.FolderID));

    const core::Json f = st().RestJSON(folder);
    EXPECT_EQ(f["id"], b.FolderID);
    EXPECT_EQ(f["label"], "Corvane Backup");
    EXPECT_EQ(f["path"], b.Path);
    EXPECT_EQ(f["type"], c.type);
    EXPECT_THAT(deviceIDs(f), UnorderedElementsAre(st().deviceID(), b.PeerDeviceID));
    EXPECT_EQ(f["fsWatcherEnabled"], true);
    EXPECT_EQ(f["fsWatcherDelayS"], 10);
    EXPECT_EQ(f["rescanIntervalS"], 3600);
    EXPECT_EQ(f["paused"], !b.Enabled);
    EXPECT_EQ(f["ignoreDelete"], b.Role == "target");
    EXPECT_EQ(f["versioning"]["type"], "");
    const core::Json d = st().RestJSON(device);
    EXPECT_EQ(d["name"], "Corvane backup peer");
    EXPECT_EQ(d["addresses"], core::Json::array({"dynamic"}));
    EXPECT_EQ(ignores(b.FolderID), fixedPatterns());

    // In line now: four reads, no write, nothing logged.
    ASSERT_TRUE(reconcile(b));
    EXPECT_THAT(proxy_.Take(), ElementsAre("GET /rest/system/status", "GET " + device, "GET " + folder, "GET " + ignore));
    // Still three lines: the second run logged nothing.
    EXPECT_EQ(log.Lines().size(), 3u);
  }
}

// Each case patches one field and states whether it must provoke a folder PUT; devices, path,
// versioning and paused do, while label, rescan interval and watcher delay do not.
TEST_F(LiveTest, RewritesAFolderOnlyForWhatMatters) {
  const CrossDeviceConfig b{"cvb-drift", folderDir("drift"), kPeerC, "source", true};
  ASSERT_TRUE(reconcile(b));
  // kThird must be known to Syncthing before the first case lists it among the folder's devices.
  ASSERT_EQ(st().Rest("PUT", std::string("/rest/config/devices/") + kThird,
                      R"({"deviceID":")" + std::string(kThird) + R"(","name":"third","addresses":["dynamic"]})")
                .Status,
            200);
  const std::string own = st().deviceID();
  const std::string elsewhere = folderDir("drift-elsewhere");
  struct Case {
    std::string Name;
    std::string patch;  // applied to Syncthing's folder first
    bool rewrite;
  };
  const std::vector<Case> cases = {
      {"a third device", R"({"devices":[{"deviceID":")" + own + R"("},{"deviceID":")" + kPeerC + R"("},{"deviceID":")" + kThird + R"("}]})", true},
      {"the peer missing", R"({"devices":[{"deviceID":")" + own + R"("}]})", true},
      {"versioning", R"({"versioning":{"type":"simple","params":{"keep":"5"}}})", true},
      {"another path", R"({"path":")" + elsewhere + R"("})", true},
      {"paused", R"({"paused":true})", true},
      {"another label", R"({"label":"Mine"})", false},
      {"another rescan interval", R"({"rescanIntervalS":60})", false},
      {"another watcher delay", R"({"fsWatcherDelayS":1})", false},
  };
  const std::string folder = "/rest/config/folders/" + b.FolderID;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    patchFolder(b.FolderID, c.patch);
    proxy_.Take();
    core::LogCapture log;
    ASSERT_TRUE(reconcile(b));
    if (c.rewrite) {
      EXPECT_THAT(proxy_.Writes(), ElementsAre("PUT " + folder));
      EXPECT_THAT(log.Lines(), ElementsAre("info: syncthing: updating folder " + b.FolderID));
    } else {
      EXPECT_THAT(proxy_.Writes(), IsEmpty());
      EXPECT_THAT(log.Lines(), IsEmpty());
    }
    // One rewrite puts it right for good.
    proxy_.Take();
    ASSERT_TRUE(reconcile(b));
    EXPECT_THAT(proxy_.Writes(), IsEmpty());
    // Only the fields that matter are checked; a tolerated label or interval change stays in
    // place.
    const core::Json f = st().RestJSON(folder);
    EXPECT_THAT(deviceIDs(f), UnorderedElementsAre(own, b.PeerDeviceID));
    EXPECT_EQ(f["path"], b.Path);
    EXPECT_EQ(f["paused"], false);
    EXPECT_EQ(f["versioning"]["type"], "");
  }
}

// Each list differs from kIgnorePatterns in some way (order, an extra entry, empty), and each must
// cause exactly one POST that restores the fixed list.
TEST_F(LiveTest, ReplacesIgnorePatternsThatDiffer) {
  const CrossDeviceConfig b{"cvb-ignores", folderDir("ignores"), kPeerA, "source", true};
  ASSERT_TRUE(reconcile(b));
  const std::string ignore = "/rest/db/ignores?folder=" + b.FolderID;
  for (std::string_view current : {R"(["(?d)*.partial","(?d)*.uploading.tmp","(?d).trash"])",
                                     R"(["(?d)*.uploading.tmp","(?d)*.partial","(?d).trash","*.bak"])",
                                     R"([])"}) {
    SCOPED_TRACE(current);
    ASSERT_EQ(st().Rest("POST", ignore, R"({"ignore":)" + std::string(current) + "}").Status, 200);
    proxy_.Take();
    ASSERT_TRUE(reconcile(b));
    EXPECT_THAT(proxy_.Writes(), ElementsAre("POST " + ignore));
    EXPECT_EQ(ignores(b.FolderID), fixedPatterns());
  }
}

// The folder goes, the peer device stays, and a second removal of the now missing folder still
// succeeds and logs again.
TEST_F(LiveTest, RemovesFoldersAndLeavesThePeer) {
  const CrossDeviceConfig b{"cvb-remove", folderDir("remove"), kPeerB, "source", true};
  ASSERT_TRUE(reconcile(b));
  core::LogCapture log;
  ASSERT_TRUE(RemoveFolder(core::Context::Background(), client(), b.FolderID));
  EXPECT_EQ(st().Rest("GET", "/rest/config/folders/" + b.FolderID).Status, 404);
  EXPECT_EQ(st().Rest("GET", std::string("/rest/config/devices/") + kPeerB).Status, 200);

  auto again = RemoveFolder(core::Context::Background(), client(), b.FolderID);
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_THAT(log.Lines(), ElementsAre("info: syncthing: removed folder cvb-remove", "info: syncthing: removed folder cvb-remove"));
}

// The relay is first appended to the existing addresses, so the ensure call must replace a longer
// list; the second call only reads.
TEST_F(LiveTest, MakesTheRelayTheOnlyListenAddress) {
  // relaysEnabled stays off in the sandbox: Syncthing accepts the address but never dials out.
  const std::string relay = std::string("relay://127.0.0.1:22067/?id=") + kPeerA;
  const auto before = st().RestJSON("/rest/config/options")["listenAddresses"];
  core::Json both = before;
  both.push_back(relay);
  ASSERT_EQ(st().Rest("PATCH", "/rest/config/options", core::Json{{"listenAddresses", both}}.dump()).Status, 200);
  proxy_.Take();

  core::LogCapture log;
  ASSERT_TRUE(EnsureListenAddresses(core::Context::Background(), client(), relay));
  EXPECT_THAT(proxy_.Take(), ElementsAre("GET /rest/config/options", "PATCH /rest/config/options"));
  EXPECT_EQ(st().RestJSON("/rest/config/options")["listenAddresses"], core::Json::array({relay}));
  EXPECT_THAT(log.Lines(), ElementsAre("info: syncthing: setting self-hosted relay as the only listenAddress"));

  ASSERT_TRUE(EnsureListenAddresses(core::Context::Background(), client(), relay));
  EXPECT_THAT(proxy_.Take(), ElementsAre("GET /rest/config/options"));
}

}  // namespace
}  // namespace syncthing
