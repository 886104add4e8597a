/*
 * Tests for the JSON record files of synced folders, with some checks of the connected-servers
 * file that shares their reading and writing. They pin the exact JSON a save writes and the rules
 * for missing, null and undecodable files. An undecodable file is renamed to a ".corrupt-" name
 * stamped with the time and a warning is logged; when no such name is free, the load is an error.
 * Other tests check that an unreadable path fails every operation, that updates change only the
 * first match, and that plain reads do not wait for the lock. Concurrent updates must all be kept,
 * and a writer killed mid-write must leave a whole version.
 */
#include "config/folders.h"

#include <csignal>
#include <future>
#include <random>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/atomic.h"
#include "config/connected_servers.h"
#include "config/test_support.h"
#include "core/log.h"
#include "core/timefmt.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// A folder with only the fields always written, so its JSON holds exactly id, path, label,
// added_at and status.
Folder bareFolder(std::string id) {
  return Folder{.ID = std::move(id),
                .Path = "/home/ana/docs",
                .Label = "docs",
                .AddedAt = "2026-01-02T03:04:05Z",
                .Status = std::string(kStatusNotSyncing)};
}

TEST(RecordFiles, ExactJSONForm) {
  TempDir dir;
  // BytesSynced is 2^53 + 1, which a double cannot hold, so the saved text shows the integer is
  // written exactly; the &, < and > characters check the escaping.
  const Folder full{.ID = "0123456789abcdef",
                    .Path = "/home/ana/R&D <new>",
                    .Label = "R&D",
                    .AddedAt = "2026-01-02T03:04:05Z",
                    .DestDeviceID = "dev-A",
                    .DestSource = "vol1",
                    .DestPath = "/backups/ana",
                    .Status = std::string(kStatusError),
                    .LastSyncAt = "2026-01-03T00:00:00Z",
                    .LastError = "copy stopped: \"disk\" full",
                    .BytesSynced = 9007199254740993,
                    .Paused = true,
                    .Excludes = {"*.tmp", "-rf <x>"}};
  const std::vector<Folder> folders{full, bareFolder("fedcba9876543210")};
  ASSERT_TRUE(SaveFolders(dir.str(), folders));
  EXPECT_EQ(ReadText(dir / kFoldersFileName), R"([
  {
    "id": "0123456789abcdef",
    "path": "/home/ana/R\u0026D \u003cnew\u003e",
    "label": "R\u0026D",
    "added_at": "2026-01-02T03:04:05Z",
    "dest_device_id": "dev-A",
    "dest_source": "vol1",
    "dest_path": "/backups/ana",
    "status": "error",
    "last_sync_at": "2026-01-03T00:00:00Z",
    "last_error": "copy stopped: \"disk\" full",
    "bytes_synced": 9007199254740993,
    "paused": true,
    "excludes": [
      "*.tmp",
      "-rf \u003cx\u003e"
    ]
  },
  {
    "id": "fedcba9876543210",
    "path": "/home/ana/docs",
    "label": "docs",
    "added_at": "2026-01-02T03:04:05Z",
    "status": "not_syncing"
  }
])");
  EXPECT_EQ(fs::status(dir / kFoldersFileName).permissions() & fs::perms::mask, kPrivateFileMode);
  EXPECT_EQ(*LoadFolders(dir.str()), folders);

  // The connected-servers file uses the same writer, yet every key stays, including an empty name
  // and port 0.
  ASSERT_TRUE(AddConnectedServer(dir.str(), "dev-A", "", "10.0.0.1", 0, "2026-01-02T03:04:05Z"));
  EXPECT_EQ(ReadText(dir / kConnectedServersFileName), R"([
  {
    "device_id": "dev-A",
    "name": "",
    "host": "10.0.0.1",
    "port": 0,
    "connected_at": "2026-01-02T03:04:05Z"
  }
])");

  ASSERT_TRUE(SaveFolders(dir.str(), {}));
  // An empty list is written as "[]" with no line break.
  EXPECT_EQ(ReadText(dir / kFoldersFileName), "[]");
}

TEST(RecordFiles, LoadingFollowsTheMissingAndUndecodableRules) {
  struct Case {
    const char* Name;
    const char* file;  // nullptr: no file
    std::vector<Folder> want;
    bool set_aside;
  };
  // Only id and status come from the file; every other field keeps its default.
  Folder partial;
  partial.ID = "a";
  partial.Status = "synced";
  // Null, an empty list and unknown or null keys load without being set aside. Broken JSON, an
  // empty file, a non-list and a wrongly typed value are each renamed and read as an empty list.
  const Case cases[] = {
      {"no file", nullptr, {}, false},
      {"null", "null", {}, false},
      {"empty list", "[]", {}, false},
      {"unknown and missing keys",
       R"([{"id":"a","extra":{"x":[1]},"status":"synced","last_error":null}])",
       {partial},
       false},
      {"broken JSON", "[{", {}, true},
      {"empty file", "", {}, true},
      {"an object", R"({"id":"a"})", {}, true},
      {"a text where a number belongs", R"([{"id":"a","bytes_synced":"12"}])", {}, true},
      {"a fraction where an integer belongs", R"([{"id":"a","bytes_synced":1.5}])", {}, true},
      {"a text where the pause flag belongs", R"([{"id":"a","paused":"yes"}])", {}, true},
      {"a text where the exclusions belong", R"([{"id":"a","excludes":"*.tmp"}])", {}, true},
  };
  // Taken once before all cases, so each set-aside name's time stamp must compare no lower. The
  // string comparison relies on the stamps sorting as the times do.
  const auto stamp_before = core::FileStamp(std::chrono::system_clock::now());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    core::LogCapture log;
    const fs::path path = dir / kFoldersFileName;
    if (c.file != nullptr) WriteText(path, c.file);
    auto got = LoadFolders(dir.str());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    auto entries = dir.Entries();
    if (c.file == nullptr) {
      EXPECT_TRUE(entries.empty());
    } else if (!c.set_aside) {
      EXPECT_EQ(ReadText(path), c.file);
    } else {
      // The original file is gone and its one set-aside copy holds the exact original bytes.
      ASSERT_EQ(entries.size(), 1u);
      const std::string aside = *entries.begin();
      const std::string prefix = std::string(kFoldersFileName) + ".corrupt-";
      ASSERT_TRUE(aside.starts_with(prefix)) << aside;
      EXPECT_GE(aside.substr(prefix.size()), stamp_before);
      EXPECT_EQ(ReadText(dir / aside), c.file);
      // The warning names both the original path and the new name, with the decode error between
      // them.
      EXPECT_TRUE(
          log.Contains(fmt::format("warn: config: {} was unreadable (json: ", path.string())));
      EXPECT_TRUE(log.Contains(
          fmt::format("); moved to {} and starting from empty", (dir / aside).string())));
    }
  }
}

TEST(RecordFiles, BrokenFileOfConnectedServersIsSetAsideToo) {
  TempDir dir;
  WriteText(dir / kConnectedServersFileName, "[{");
  auto got = LoadConnectedServers(dir.str());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  ASSERT_EQ(dir.Entries().size(), 1u);
  EXPECT_TRUE(
      dir.Entries().begin()->starts_with(std::string(kConnectedServersFileName) + ".corrupt-"));
}

TEST(RecordFiles, AFileThatCannotBeSetAsideIsAnError) {
  TempDir dir;
  core::LogCapture log;
  const fs::path path = dir / kFoldersFileName;
  WriteText(path, "[{");
  // Occupy the names of the next seconds with directories that a rename cannot replace.
  auto now = std::chrono::system_clock::now();
  // Every stamp from one second before now to 29 seconds after is taken, covering any second the
  // load could run in.
  for (int s = -1; s < 30; ++s) {
    fs::path occupied = path;
    occupied += ".corrupt-" + core::FileStamp(now + std::chrono::seconds(s));
    fs::create_directory(occupied);
    // A directory that is not empty cannot be replaced by a rename, so each of these names stays
    // occupied.
    WriteText(occupied / "x", "x");
  }
  auto got = LoadFolders(dir.str());
  ASSERT_FALSE(got);
  const std::string parse_error = got.error().message();
  EXPECT_TRUE(parse_error.starts_with("json: parse error")) << parse_error;
  // With no free name the load fails with the decode error and leaves the file where it was.
  EXPECT_EQ(ReadText(path), "[{");
  EXPECT_TRUE(log.Contains(fmt::format("error: config: {} is unreadable ({}) and could not be moved aside (rename ",
                                       path.string(), parse_error)));
}

TEST(RecordFiles, AnUnreadableFileIsAnErrorForEveryOperation) {
  TempDir dir;
  // A directory in place of each file makes reading fail with something other than absence, which
  // no operation treats as an empty list.
  fs::create_directory(dir / kFoldersFileName);
  fs::create_directory(dir / kConnectedServersFileName);
  const std::string folders_err = "read " + (dir / kFoldersFileName).string() + ": Is a directory";
  const std::string servers_err =
      "read " + (dir / kConnectedServersFileName).string() + ": Is a directory";
  EXPECT_EQ(LoadFolders(dir.str()).error().message(), folders_err);
  EXPECT_EQ(UpdateFolder(dir.str(), "a", [](Folder&) {}).error().message(), folders_err);
  EXPECT_EQ(LoadConnectedServers(dir.str()).error().message(), servers_err);
  EXPECT_EQ(AddConnectedServer(dir.str(), "d", "n", "h", 1, "t").error().message(), servers_err);
  EXPECT_EQ(RemoveConnectedServer(dir.str(), "d").error().message(), servers_err);
  EXPECT_EQ(UpdateConnectedServerAddress(dir.str(), "d", "h", 1).error().message(), servers_err);
}

TEST(Folders, UpdateChangesTheFirstMatchOnlyAndAlwaysWrites) {
  TempDir dir;
  const fs::path path = dir / kFoldersFileName;
  auto markSynced = [](Folder& f) {
    f.Status = kStatusSynced;
    f.BytesSynced = 42;
  };

  // No file: nothing to change, but an empty list is written.
  ASSERT_TRUE(UpdateFolder(dir.str(), "a", markSynced));
  EXPECT_EQ(ReadText(path), "[]");

  const std::vector<Folder> folders{bareFolder("a"), bareFolder("b"), bareFolder("a")};
  ASSERT_TRUE(SaveFolders(dir.str(), folders));
  // The list holds "a" twice; only the first is changed, and the second keeps its bare fields.
  ASSERT_TRUE(UpdateFolder(dir.str(), "a", markSynced));
  auto want = folders;
  markSynced(want[0]);
  EXPECT_EQ(*LoadFolders(dir.str()), want);

  // An unknown id (ids compare exactly) changes nothing, yet the file is rewritten in full form.
  WriteText(path, R"([{"id":"b","path":"/p","label":"l","added_at":"t","status":"error"}])");
  // Ids compare exactly, so "B" does not find "b".
  ASSERT_TRUE(UpdateFolder(dir.str(), "B", markSynced));
  EXPECT_EQ(ReadText(path), R"([
  {
    "id": "b",
    "path": "/p",
    "label": "l",
    "added_at": "t",
    "status": "error"
  }
])");
}

TEST(Folders, AReadDoesNotQueueBehindAWriteUnderWay) {
  TempDir dir;
  ASSERT_TRUE(SaveFolders(dir.str(), {bareFolder("a")}));
  // A read from another thread while an update holds the lock, as a folder loop's status write does.
  std::future<core::Result<std::vector<Folder>>> read;
  std::future_status waited = std::future_status::timeout;
  // The callback runs while UpdateFolders holds the lock. It starts a LoadFolders on another
  // thread and waits up to two seconds; a read that needed the lock would still be blocked and
  // time out.
  ASSERT_TRUE(UpdateFolders(dir.str(), [&](std::vector<Folder>&) {
    read = std::async(std::launch::async, [&] { return LoadFolders(dir.str()); });
    waited = read.wait_for(2s);
    // Returning false keeps the update from writing the unchanged list.
    return false;
  }));
  EXPECT_EQ(waited, std::future_status::ready) << "the read waited for the write";
  // The future is read only after UpdateFolders returns, because it was filled inside the
  // callback.
  auto folders = read.get();
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->size(), 1u);
}

TEST(Folders, UpdateFoldersWritesOnlyWhenTheChangeSaysSo) {
  TempDir dir;
  const fs::path path = dir / kFoldersFileName;
  const std::string compact = R"([{"id":"a","path":"/p","label":"l","added_at":"t","status":"error"}])";
  WriteText(path, compact);

  // A refused change leaves the file byte for byte, even though the list was edited in memory.
  bool loaded = false;
  // Clearing the list in memory has no effect on disk when the callback returns false.
  ASSERT_TRUE(UpdateFolders(dir.str(), [](std::vector<Folder>& list) {
    list.clear();
    return false;
  }, &loaded));
  EXPECT_TRUE(loaded);
  EXPECT_EQ(ReadText(path), compact);

  ASSERT_TRUE(UpdateFolders(dir.str(), [](std::vector<Folder>& list) {
    list.push_back(bareFolder("b"));
    return true;
  }));
  auto after = LoadFolders(dir.str());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[1].ID, "b");

  // A load failure is reported as such, and the change never runs.
  fs::remove(path);
  fs::create_directory(path);
  bool ran = false;
  // The assignment yields true, so `ran` would be set if the callback ran. `loaded` false marks
  // the error as coming from the load rather than the save.
  EXPECT_FALSE(UpdateFolders(dir.str(), [&](std::vector<Folder>&) { return ran = true; }, &loaded));
  EXPECT_FALSE(loaded);
  EXPECT_FALSE(ran);
}

// Eight threads each make 15 updates to their own folder, so a lost update would leave some folder
// short of 15 bytes or with an older pass label.
TEST(Folders, ConcurrentUpdatesOfDifferentFoldersAreAllKept) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kUpdates = 15;
  std::vector<Folder> folders;
  for (int i = 0; i < kThreads; ++i) folders.push_back(bareFolder("folder-" + std::to_string(i)));
  ASSERT_TRUE(SaveFolders(dir.str(), folders));
  {
    // The threads are joined when this block ends, before the expected values are built and
    // compared.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&dir, i] {
        for (int n = 1; n <= kUpdates; ++n) {
          auto s = UpdateFolder(dir.str(), "folder-" + std::to_string(i), [n](Folder& f) {
            f.BytesSynced += 1;
            f.LastError = "pass " + std::to_string(n);
          });
          EXPECT_TRUE(s) << s.error().message();
        }
      });
    }
  }
  for (auto& f : folders) {
    f.BytesSynced = kUpdates;
    f.LastError = "pass " + std::to_string(kUpdates);
  }
  EXPECT_EQ(*LoadFolders(dir.str()), folders);
}

// Ids are the index in 16 lower-case hex digits, zero-padded. The 200-character error makes each
// record large, so the bigger versions take long enough to write for a kill to land mid-write.
std::vector<Folder> manyFolders(int n, std::string_view status) {
  std::vector<Folder> folders;
  for (int i = 0; i < n; ++i) {
    Folder f = bareFolder(fmt::format("{:016x}", i));
    f.Status = status;
    f.LastError = std::string(200, 'e');
    folders.push_back(std::move(f));
  }
  return folders;
}

// A writer killed at any moment leaves one of the complete versions it was writing, never a
// truncated or mixed file. The versions are encoded up front so that the writer spends its time
// in the write itself, where a kill would do harm.
TEST(RecordFiles, AKilledWriterNeverLeavesABrokenFile) {
  std::vector<std::string> versions;
  // Four versions, empty, 3, 400 and 800 folders, encoded through SaveFolders in scratch
  // directories so their exact bytes are known.
  for (const auto& v : {std::vector<Folder>{}, manyFolders(3, kStatusSynced),
                        manyFolders(400, kStatusSyncing), manyFolders(800, kStatusError)}) {
    TempDir scratch;
    ASSERT_TRUE(SaveFolders(scratch.str(), v));
    versions.push_back(ReadText(scratch / kFoldersFileName));
  }

  TempDir dir;
  const fs::path path = dir / kFoldersFileName;
  // The file starts as one of the known versions, so it matches one even if the first round's
  // child is killed before any write.
  WriteText(path, versions[2]);
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 3000);
  // Each of the 200 rounds forks a child that writes versions in turn from a different starting
  // index. The parent kills it after a random 0 to 3 ms.
  for (int round = 0; round < 200; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (std::size_t i = static_cast<std::size_t>(round);; ++i) {
        // The child leaves with status 1 on a write failure, which the parent sees as an exit
        // rather than a kill.
        if (!writeFileAtomic(path, versions[i % versions.size()], kPrivateFileMode)) ::_exit(1);
      }
    }
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(pid, SIGKILL);
    // The wait collects the killed child before the file is read, so the read sees its final
    // state.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own in round " << round;
    // The file must equal one of the versions byte for byte: never cut short and never a mix of
    // two.
    ASSERT_TRUE(std::ranges::find(versions, ReadText(path)) != versions.end()) << "round " << round;
  }
  // The final file still decodes, so the load sets nothing aside and no ".corrupt-" name appears.
  auto folders = LoadFolders(dir.str());
  ASSERT_TRUE(folders);
  EXPECT_TRUE(std::ranges::none_of(dir.Entries(), [](const std::string& name) {
    return name.contains(".corrupt-");
  }));
}

}  // namespace
}  // namespace config
