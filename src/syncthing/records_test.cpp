// What makes a folder need rewriting, and the records as they travel.
#include "syncthing/records.h"

#include <functional>

#include <gtest/gtest.h>

namespace syncthing {
namespace {

// An enabled source backup for folder f1 with peer device PEER. The cases below copy it and change
// one thing.
const CrossDeviceConfig kBackup{"f1", "/home/ann/Documents", "PEER", "source", true};

TEST(FolderMatchesTest, ComparesWhatMattersAndNothingElse) {
  const folderConfig wanted = WantedFolder("OWN", kBackup);
  struct Case {
    std::string Name;
    std::function<void(folderConfig&)> change;
    bool match;
  };
  // Device lists match by membership, so a swap still matches, while a duplicated own ID fails
  // because PEER is absent. Paths compare byte for byte, so a trailing slash or a change of case
  // fails. A versioning record with an empty type counts as no versioning, because versioningType
  // returns "" for both.
  const std::vector<Case> cases = {
      {"identical", [](folderConfig&) {}, true},
      {"devices in the other order", [](folderConfig& f) { std::swap(f.Devices[0], f.Devices[1]); }, true},
      {"another label", [](folderConfig& f) { f.Label = "My files"; }, true},
      {"another rescan interval", [](folderConfig& f) { f.RescanIntervalS = 60; }, true},
      {"another watcher delay", [](folderConfig& f) { f.FSWatcherDelayS = 1; }, true},
      {"versioning record with an empty type", [](folderConfig& f) { f.Versioning = versioning{""}; }, true},
      {"a third device", [](folderConfig& f) { f.Devices.push_back({"THIRD"}); }, false},
      {"the peer missing", [](folderConfig& f) { f.Devices.pop_back(); }, false},
      {"another device in the peer's place", [](folderConfig& f) { f.Devices[1] = {"OTHER"}; }, false},
      {"own device twice, peer missing", [](folderConfig& f) { f.Devices[1] = {"OWN"}; }, false},
      {"another path", [](folderConfig& f) { f.Path = "/home/ann/Pictures"; }, false},
      {"the path with a trailing slash", [](folderConfig& f) { f.Path += "/"; }, false},
      {"the path in another case", [](folderConfig& f) { f.Path = "/home/ann/documents"; }, false},
      {"another type", [](folderConfig& f) { f.Type = "sendreceive"; }, false},
      {"paused", [](folderConfig& f) { f.Paused = true; }, false},
      {"ignoreDelete", [](folderConfig& f) { f.IgnoreDelete = true; }, false},
      {"watcher off", [](folderConfig& f) { f.FSWatcherEnabled = false; }, false},
      {"simple versioning", [](folderConfig& f) { f.Versioning = versioning{"simple"}; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps the changes from piling up, so each case differs from the wanted
    // folder in exactly one respect.
    folderConfig current = wanted;
    c.change(current);
    EXPECT_EQ(folderMatches(current, wanted), c.match) << c.Name;
  }
}

TEST(WantedFolderTest, FollowsTheRoleAndTheEnabledFlag) {
  struct Case {
    std::string role;
    bool enabled;
    std::string type;
    bool ignoreDelete;
  };
  // "mirror" shows that any role other than "source" gives receiveonly, and that only "target"
  // sets ignoreDelete.
  for (const auto& c : std::vector<Case>{{"source", true, "sendonly", false},
                                         {"target", false, "receiveonly", true},
                                         {"mirror", true, "receiveonly", false}}) {
    CrossDeviceConfig b = kBackup;
    b.Role = c.role;
    b.Enabled = c.enabled;
    const folderConfig f = WantedFolder("OWN", b);
    EXPECT_EQ(f.Type, c.type) << c.role;
    EXPECT_EQ(f.IgnoreDelete, c.ignoreDelete) << c.role;
    EXPECT_EQ(f.Paused, !c.enabled) << c.role;
  }
}

TEST(RecordsTest, AFolderIsWrittenInOrderWithoutVersioning) {
  folderConfig f = WantedFolder("OWN", kBackup);
  // Setting a versioning record shows that Encode leaves it out. The expected text also fixes the
  // key order and the values WantedFolder fills in: watcher delay 10 s and rescan 3600 s.
  f.Versioning = versioning{"simple"};  // read from Syncthing, never written back
  EXPECT_EQ(core::EncodeJSON(Encode(f)),
            R"({"id":"f1","label":"Corvane Backup","path":"/home/ann/Documents","type":"sendonly",)"
            R"("devices":[{"deviceID":"OWN"},{"deviceID":"PEER"}],"fsWatcherEnabled":true,"fsWatcherDelayS":10,)"
            R"("rescanIntervalS":3600,"paused":false,"ignoreDelete":false})");
}

TEST(RecordsTest, AFolderIsReadWithItsVersioningType) {
  struct Case {
    std::string json;
    std::string type;
  };
  // A missing key and an explicit null both leave no record and give type "". A full record yields
  // its type, and params and the other keys inside it are skipped.
  for (const auto& c : std::vector<Case>{
           {R"({"id":"f1"})", ""},
           {R"({"id":"f1","versioning":null})", ""},
           {R"({"id":"f1","versioning":{"type":"staggered","params":{"maxAge":"9"},"cleanupIntervalS":3600,"fsType":"basic"}})", "staggered"},
       }) {
    folderConfig f;
    ASSERT_TRUE(core::DecodeJSON(c.json, f)) << c.json;
    EXPECT_EQ(versioningType(f), c.type) << c.json;
  }
  // Keys the program never compares may change type in another Syncthing without breaking a read.
  folderConfig f;
  // The folder's Decode does not read fsWatcherDelayS or label, so a fraction and a number there
  // still decode. introducedBy is skipped inside the device.
  EXPECT_TRUE(core::DecodeJSON(R"({"id":"f1","fsWatcherDelayS":0.5,"label":7,"devices":[{"deviceID":"A","introducedBy":""}]})", f));
  ASSERT_EQ(f.Devices.size(), 1u);
  EXPECT_EQ(f.Devices[0].DeviceID, "A");
}

}  // namespace
}  // namespace syncthing
