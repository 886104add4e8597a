/*
 * Tests for the connected-servers file. They cover replacing and appending entries by device id,
 * removing every entry with an id, and writing the address update only on a real change. An
 * address update also needs a readable file and sets nothing aside. Ids are compared exactly
 * throughout, so a different letter case is a different server.
 */
#include "config/connected_servers.h"

#include <gtest/gtest.h>

#include "config/atomic.h"
#include "config/test_support.h"

namespace config {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Two fixed records that differ in id, name, host and connection time.
const ConnectedServer kA{"dev-A", "Alpha", "10.0.0.1", 8443, "2026-01-02T03:04:05Z"};
const ConnectedServer kB{"dev-B", "Beta", "10.0.0.2", 8443, "2026-01-02T03:04:06Z"};

// Fails the test on a load error but returns an empty list, so the comparisons that follow still
// run.
std::vector<ConnectedServer> mustLoad(const TempDir& dir) {
  auto list = LoadConnectedServers(dir.str());
  EXPECT_TRUE(list) << list.error().message();
  return list ? *list : std::vector<ConnectedServer>{};
}

TEST(ConnectedServers, ConnectingAgainReplacesTheEntryInPlace) {
  TempDir dir;
  ASSERT_TRUE(
      AddConnectedServer(dir.str(), kA.DeviceID, kA.Name, kA.Host, kA.Port, kA.ConnectedAt));
  ASSERT_TRUE(
      AddConnectedServer(dir.str(), kB.DeviceID, kB.Name, kB.Host, kB.Port, kB.ConnectedAt));
  ConnectedServer a2{"dev-A", "Alpha 2", "10.0.0.9", 9443, "2026-02-02T00:00:00Z"};
  ASSERT_TRUE(
      AddConnectedServer(dir.str(), a2.DeviceID, a2.Name, a2.Host, a2.Port, a2.ConnectedAt));
  // The replaced dev-A entry stays first, ahead of dev-B, so a reconnect keeps its position.
  EXPECT_EQ(mustLoad(dir), (std::vector{a2, kB}));
  // Device ids are compared exactly: another letter case is another server.
  ASSERT_TRUE(AddConnectedServer(dir.str(), "DEV-A", "x", "h", 1, "t"));
  EXPECT_EQ(mustLoad(dir), (std::vector{a2, kB, ConnectedServer{"DEV-A", "x", "h", 1, "t"}}));
}

TEST(ConnectedServers, RemoveDropsEveryMatchAndAlwaysRewrites) {
  struct Case {
    const char* Name;
    const char* file;  // nullptr: no file
    const char* id;
    std::vector<ConnectedServer> want;
  };
  // A compact file holding dev-A twice, used to show that removal drops both copies.
  const std::string ab_a =
      R"([{"device_id":"dev-A","name":"Alpha","host":"10.0.0.1","port":8443,"connected_at":"2026-01-02T03:04:05Z"},)"
      R"({"device_id":"dev-B","name":"Beta","host":"10.0.0.2","port":8443,"connected_at":"2026-01-02T03:04:06Z"},)"
      R"({"device_id":"dev-A","name":"Again","host":"h","port":1,"connected_at":"t"}])";
  const Case cases[] = {
      {"no file becomes an empty list", nullptr, "dev-X", {}},
      {"every entry with the id goes", ab_a.c_str(), "dev-A", {kB}},
      {"unknown id keeps the list",
       ab_a.c_str(),
       "dev-X",
       {kA, kB, ConnectedServer{"dev-A", "Again", "h", 1, "t"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    if (c.file != nullptr) WriteText(dir / kConnectedServersFileName, c.file);
    ASSERT_TRUE(RemoveConnectedServer(dir.str(), c.id));
    // The compact input differs from anything the save writes, so an unequal file proves a
    // rewrite; with no file the comparison is against the empty text.
    EXPECT_NE(ReadText(dir / kConnectedServersFileName), c.file == nullptr ? "" : c.file)
        << "the file was not rewritten";
    EXPECT_EQ(mustLoad(dir), c.want);
  }
  TempDir dir;
  ASSERT_TRUE(RemoveConnectedServer(dir.str(), "dev-X"));
  // Removing from no file still leaves a file holding an empty list.
  EXPECT_EQ(ReadText(dir / kConnectedServersFileName), "[]");
}

TEST(ConnectedServers, AddressUpdateWritesOnlyARealChange) {
  // Compact JSON, which any write would turn into the indented form.
  const std::string file =
      R"([{"device_id":"dev-A","name":"Alpha","host":"10.0.0.1","port":8443,"connected_at":"2026-01-02T03:04:05Z"}])";
  struct Case {
    const char* Name;
    const char* id;
    const char* host;
    int Port;
    bool writes;
  };
  const Case cases[] = {
      {"same address", "dev-A", "10.0.0.1", 8443, false},
      {"unknown device", "dev-X", "10.0.0.7", 1, false},
      {"other letter case is unknown", "DEV-A", "10.0.0.7", 1, false},
      {"new host", "dev-A", "10.0.0.7", 8443, true},
      {"new port", "dev-A", "10.0.0.1", 9443, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    WriteText(dir / kConnectedServersFileName, file);
    ASSERT_TRUE(UpdateConnectedServerAddress(dir.str(), c.id, c.host, c.Port));
    // Without a change the compact text must still be on disk, since any write would have indented
    // it.
    if (!c.writes) {
      EXPECT_EQ(ReadText(dir / kConnectedServersFileName), file);
      continue;
    }
    ConnectedServer want = kA;
    want.Host = c.host;
    want.Port = c.Port;
    EXPECT_EQ(mustLoad(dir), std::vector{want});
  }
}

// Unlike the other operations, the address update treats a missing or broken file as an error.
TEST(ConnectedServers, AddressUpdateNeedsAReadableFileAndSetsNothingAside) {
  TempDir dir;
  auto s = UpdateConnectedServerAddress(dir.str(), "dev-A", "h", 1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), ErrNotExist));
  EXPECT_EQ(s.error().message(),
            "open " + (dir / kConnectedServersFileName).string() + ": No such file or directory");
  // The failed update creates no file.
  EXPECT_TRUE(dir.Entries().empty());

  WriteText(dir / kConnectedServersFileName, "[{");
  s = UpdateConnectedServerAddress(dir.str(), "dev-A", "h", 1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("json: parse error")) << s.error().message();
  // The broken file stays under its own name and no set-aside copy appears.
  EXPECT_EQ(dir.Entries(), std::set<std::string>{std::string(kConnectedServersFileName)});
}

}  // namespace
}  // namespace config
