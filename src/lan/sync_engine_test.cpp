#include "lan/sync_engine.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "config/connected_servers.h"
#include "config/test_support.h"
#include "core/log.h"

namespace lan {
namespace {

using namespace std::chrono_literals;
using config::testing::TempDir;

// The default folder has a usable destination on dev-1 and starts as not_syncing, so a loop starts
// for it.
config::Folder MakeFolder(const std::string& id, const std::string& device = "dev-1", const std::string& source = "vol") {
  config::Folder f;
  f.ID = id;
  f.Path = "/data/" + id;
  f.Label = id;
  f.AddedAt = "2026-01-01T00:00:00Z";
  f.DestDeviceID = device;
  f.DestSource = source;
  f.DestPath = "/backups";
  f.Status = std::string(config::kStatusNotSyncing);
  return f;
}

// Records what the loops ask of the world and hands back scripted answers. Each wait after a pass
// is recorded, and the loop's next pass starts only once the test lets that wait end.
struct World {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::seconds> waits;
  std::vector<std::string> copyHosts;
  int released = 0;  // how many waits may end
  std::vector<std::pair<std::size_t, std::function<void()>>> pending;  // (wait number, next pass)

  // The defaults make a pass succeed: a token, credentials on SFTP port 2222, and a copy of 1234
  // bytes with zero failed files.
  core::Result<std::string> token = std::string("cloud-token");
  std::function<core::Result<syncAuthorizeResponse>(const std::string& host, int port)> authorize =
      [](const std::string&, int) -> core::Result<syncAuthorizeResponse> { return syncAuthorizeResponse{2222, "u", "p", ""}; };
  core::Result<CopyOutcome> copy = CopyOutcome{1234, 0};
  // Runs inside each copy, outside the lock: a test's stand-in for the copy's work.
  std::function<void(const core::Context&, const std::function<void(const CopyStats&)>&)> during;
  core::Result<std::vector<SeenServer>> seen = std::vector<SeenServer>{};

  // Every op reads its script under mu, so a test may change the script between passes.
  SyncOps Ops() {
    SyncOps ops;
    ops.FreshAccessToken = [this](const core::Context&) {
      std::lock_guard lk(mu);
      return token;
    };
    ops.Authorize = [this](const core::Context&, const std::string& host, int port, const std::string&,
                           const std::string&) {
      std::lock_guard lk(mu);
      return authorize(host, port);
    };
    ops.Copy = [this](const core::Context& ctx, const config::Folder&, const std::string& host,
                      const syncAuthorizeResponse&, const std::function<void(const CopyStats&)>& onStats) {
      // The work is copied out under the lock and run without it, so a blocking `during` does not
      // stall the other ops.
      decltype(during) work;
      {
        std::lock_guard lk(mu);
        copyHosts.push_back(host);
        work = during;
      }
      if (work) work(ctx, onStats);
      std::lock_guard lk(mu);
      // A copy whose context ended fails the way a killed rclone would.
      if (ctx.Done()) return core::Result<CopyOutcome>(core::Fail("rclone copy failed: signal: killed"));
      return copy;
    };
    ops.Discover = [this](const core::Context&) {
      std::lock_guard lk(mu);
      return seen;
    };
    ops.After = [this](std::chrono::seconds d, std::function<void()> next) {
      std::unique_lock lk(mu);
      waits.push_back(d);
      cv.notify_all();
      // Example: with released at 0, the first wait makes waits.size() 1 and is parked. Release(1)
      // raises released to 1, and entry 1 becomes due.
      if (static_cast<std::size_t>(released) < waits.size()) {
        pending.emplace_back(waits.size(), std::move(next));
        return;
      }
      // next runs with mu released, so the World lock is never held while the engine takes its
      // own.
      lk.unlock();
      next();
    };
    return ops;
  }

  // Waits until `n` waits have been recorded (each one ends a pass).
  bool AwaitWaits(std::size_t n) {
    std::unique_lock lk(mu);
    // The 20 s bound makes a stuck engine fail the test instead of hanging it.
    return cv.wait_for(lk, 20s, [&] { return waits.size() >= n; });
  }
  // Due passes are gathered under the lock and started after it is released, for the same reason
  // as in After.
  void Release(int n) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lk(mu);
      released += n;
      std::erase_if(pending, [&](auto& p) {
        if (p.first > static_cast<std::size_t>(released)) return false;
        due.push_back(std::move(p.second));
        return true;
      });
    }
    for (auto& next : due) next();
  }
};

class SyncEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // config::Load needs a jwt_secret in the client file.
    config::testing::WriteText(dir / ".client.yaml", "jwt_secret: s\n");
    Cfg = *config::Load(dir.str());
    ASSERT_TRUE(config::AddConnectedServer(dir.str(), "dev-1", "Server", "10.0.0.5", 8443, "2026-01-01T00:00:00Z"));
  }
  std::unique_ptr<SyncEngine> Engine(World* w = nullptr) {
    // The ops come from the given World or the fixture's own, and the engine keeps a copy of them.
    return std::make_unique<SyncEngine>(Cfg, dir.str(), (w ? *w : world).Ops());
  }
  // Reads the record from disk each time, so it sees what the engine last wrote.
  config::Folder Read(const std::string& id) {
    auto folders = config::LoadFolders(dir.str());
    for (const auto& f : *folders) {
      if (f.ID == id) return f;
    }
    ADD_FAILURE() << "no folder " << id;
    return {};
  }

  TempDir dir;
  std::shared_ptr<config::Config> Cfg;
  World world;
};

TEST(RetryDelay, BacksOffToFiveMinutes) {
  // 30 doubled per failure: 60, 120, 240, then capped at 300 from 4 failures onward.
  const std::pair<int, int> cases[] = {{0, 30}, {1, 60}, {2, 120}, {3, 240}, {4, 300}, {5, 300}, {40, 300}};
  for (auto [failures, seconds] : cases) EXPECT_EQ(SyncEngine::retryDelay(failures).count(), seconds) << failures;
}

TEST_F(SyncEngineTest, OnePassOutcomes) {
  // The sentinel is wrapped, so the engine must recognise it through the wrap.
  const core::Error forbidden = core::Error::Wrap(syncErrForbidden, "your account is not authorized to sync files to this server");
  struct Case {
    std::string Name;
    std::function<void(World&)> arrange;
    std::string status, error;
    // The first wait shows how the pass was counted: 30 when healthy, 60 after one failure.
    int Wait;
  };
  const Case cases[] = {
      {"copied", [](World&) {}, "synced", "", 30},
      {"no token", [](World& w) { w.token = core::Fail("session has ended"); },
       "error", "could not verify your account: session has ended", 60},
      {"forbidden", [&](World& w) { w.authorize = [&](const std::string&, int) -> core::Result<syncAuthorizeResponse> { return core::Fail(forbidden); }; },
       "not_syncing", "Access to this server was removed", 30},
      {"unreachable, not found again",
       [](World& w) { w.authorize = [](const std::string&, int) -> core::Result<syncAuthorizeResponse> { return core::Fail("could not reach the server: refused"); }; },
       "error", "could not reach the server: refused", 60},
      {"copy failed", [](World& w) { w.copy = core::Fail("rclone copy failed: exit status 1"); },
       "error", "rclone copy failed: exit status 1", 60},
      {"some files failed", [](World& w) { w.copy = CopyOutcome{10, 2}; }, "error", "2 file(s) failed to sync", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    World w;
    c.arrange(w);
    // Each case gets a new World, a new engine and a fresh folder list.
    ASSERT_TRUE(config::SaveFolders(dir.str(), {MakeFolder("f1")}));
    auto engine = Engine(&w);
    engine->Reconcile();
    ASSERT_TRUE(w.AwaitWaits(1));
    // Destroying the engine joins the pass before the records and waits are read without a lock.
    engine.reset();
    auto f = Read("f1");
    EXPECT_EQ(f.Status, c.status);
    EXPECT_EQ(f.LastError, c.error);
    EXPECT_EQ(w.waits.front().count(), c.Wait);
    if (c.status == "synced") {
      EXPECT_EQ(f.BytesSynced, 1234);
    }
    // reportNotSyncing leaves LastSyncAt unset, while every other outcome sets it.
    if (c.status != "not_syncing") {
      EXPECT_FALSE(f.LastSyncAt.empty());
    }
  }
}

TEST_F(SyncEngineTest, DisconnectedServerAndUnreadableServerList) {
  ASSERT_TRUE(config::SaveFolders(dir.str(), {MakeFolder("f1")}));
  auto engine = Engine();
  engine->Reconcile();
  ASSERT_TRUE(world.AwaitWaits(1));
  // The server is removed while the loop waits: the next pass reports it, and counts as healthy.
  ASSERT_TRUE(config::RemoveConnectedServer(dir.str(), "dev-1"));
  world.Release(1);
  ASSERT_TRUE(world.AwaitWaits(2));
  EXPECT_EQ(Read("f1").Status, "not_syncing");
  EXPECT_EQ(Read("f1").LastError, "Access to this server was removed");
  EXPECT_EQ(world.waits[1].count(), 30);

  // A list that cannot be read at all (a folder in its place) fails the pass.
  std::filesystem::remove(dir / "connected-servers.json");
  std::filesystem::create_directory(dir / "connected-servers.json");
  world.Release(1);
  ASSERT_TRUE(world.AwaitWaits(3));
  EXPECT_TRUE(Read("f1").LastError.starts_with("could not load connected servers: ")) << Read("f1").LastError;
  // The unreadable list counts as a failure, so the wait doubles to 60.
  EXPECT_EQ(world.waits[2].count(), 60);
}

TEST_F(SyncEngineTest, MovedServerIsFoundByDeviceIdSavedAndUsedInTheSamePass) {
  world.authorize = [](const std::string& host, int port) -> core::Result<syncAuthorizeResponse> {
    if (host == "10.0.0.9" && port == 9443) return syncAuthorizeResponse{2222, "u", "p", ""};
    return core::Fail("could not reach the server: timed out");
  };
  // The list holds another device and a dev-1 entry without an IP; both must be passed over for
  // the third entry.
  world.seen = std::vector<SeenServer>{{"other", "10.0.0.7", 1}, {"dev-1", "", 9443}, {"dev-1", "10.0.0.9", 9443}};
  ASSERT_TRUE(config::SaveFolders(dir.str(), {MakeFolder("f1")}));
  auto engine = Engine();
  engine->Reconcile();
  ASSERT_TRUE(world.AwaitWaits(1));
  engine.reset();
  EXPECT_EQ(Read("f1").Status, "synced");
  EXPECT_EQ(world.copyHosts, std::vector<std::string>{"10.0.0.9"});
  auto servers = *config::LoadConnectedServers(dir.str());
  // The new address was saved to the connected servers as well as used.
  EXPECT_EQ(servers[0].Host, "10.0.0.9");
  EXPECT_EQ(servers[0].Port, 9443);
}

TEST_F(SyncEngineTest, BackOffGrowsAndHealsAfterOneGoodPass) {
  world.copy = core::Fail("rclone copy failed: exit status 1");
  ASSERT_TRUE(config::SaveFolders(dir.str(), {MakeFolder("f1")}));
  auto engine = Engine();
  engine->Reconcile();
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(world.AwaitWaits(static_cast<std::size_t>(i)));
    if (i == 5) {
      // The script is changed under the World lock, because the ops read it under that lock.
      std::lock_guard lk(world.mu);
      world.copy = CopyOutcome{1, 0};
    }
    world.Release(1);
  }
  ASSERT_TRUE(world.AwaitWaits(6));
  engine.reset();
  std::vector<long> got;
  for (auto w : world.waits) got.push_back(static_cast<long>(w.count()));
  // Four failures give 60, 120, 240 and 300, the fifth stays at 300, and the good sixth pass drops
  // back to 30.
  EXPECT_EQ(got, (std::vector<long>{60, 120, 240, 300, 300, 30}));
}

TEST_F(SyncEngineTest, ReconcileStartsAndCancelsLoops) {
  // f2's device is not connected, and f3 has no source, so neither gets a loop.
  config::Folder noServer = MakeFolder("f2", "dev-2");
  config::Folder noSource = MakeFolder("f3", "dev-1", "");
  ASSERT_TRUE(config::SaveFolders(dir.str(), {MakeFolder("f1"), noServer, noSource}));
  auto engine = Engine();
  engine->Reconcile();
  ASSERT_TRUE(world.AwaitWaits(1));
  // The pause gives any unwanted loop time to record a wait of its own.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(world.waits.size(), 1u) << "only f1 has a usable destination";
  EXPECT_EQ(Read("f2").Status, "not_syncing");
  // No loop ever touched f2: its status is as MakeFolder wrote it.
  EXPECT_TRUE(Read("f2").LastError.empty());

  // Connecting dev-2 starts f2's loop only at the next reconcile.
  ASSERT_TRUE(config::AddConnectedServer(dir.str(), "dev-2", "Two", "10.0.0.6", 8443, "2026-01-01T00:00:00Z"));
  engine->Reconcile();
  ASSERT_TRUE(world.AwaitWaits(2));
  EXPECT_EQ(Read("f2").Status, "synced");

  // An unreadable server list cancels every loop: released waits find their loops gone.
  std::filesystem::remove(dir / "connected-servers.json");
  std::filesystem::create_directory(dir / "connected-servers.json");
  engine->Reconcile();
  // The released next passes find their loops cancelled and start nothing, so no wait is added.
  world.Release(10);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(world.waits.size(), 2u);
}

// A pause ends the running copy (its context) and the loop; the folder shows no copy error and no
// progress; resuming starts a pass at once.
TEST_F(SyncEngineTest, PauseEndsTheCopyAndTheLoopUntilResumed) {
  std::atomic<bool> copying{false};
  world.during = [&](const core::Context& ctx, const std::function<void(const CopyStats&)>& onStats) {
    onStats(CopyStats{.BytesDone = 5, .BytesTotal = 10});
    copying = true;
    // The copy blocks until its context ends, so the pause below is what stops it.
    ctx.WaitFor(20s);
  };
  ASSERT_TRUE(config::SaveFolders(dir.str(), {MakeFolder("f1")}));
  auto engine = Engine();
  // The version taken before Reconcile lets the test see that the loop's writes bumped it.
  const auto v0 = engine->Progress().Version();
  engine->Reconcile();
  for (int i = 0; i < 2000 && !copying; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(copying);
  EXPECT_EQ(Read("f1").Status, "syncing");
  auto running = engine->Progress().Get("f1");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->Stats.BytesDone, 5);
  EXPECT_TRUE(running->StartedAt.ends_with("Z"));
  EXPECT_GT(engine->Progress().Version(), v0);

  // As the pause endpoint does it: the flag stored, then Reconcile.
  ASSERT_TRUE(config::UpdateFolder(dir.str(), "f1", [](config::Folder& g) { g.Paused = true; }));
  engine->Reconcile();
  // The cut-short pass counts as healthy and still asks for a wait, but its loop is already
  // cancelled.
  ASSERT_TRUE(world.AwaitWaits(1));  // the cut-short pass ended and its loop with it
  std::this_thread::sleep_for(50ms);
  auto f = Read("f1");
  EXPECT_EQ(f.Status, "not_syncing");
  EXPECT_EQ(f.LastError, "");
  // The progress entry was removed when the interrupted copy returned.
  EXPECT_FALSE(engine->Progress().Get("f1"));
  {
    std::lock_guard lk(world.mu);
    EXPECT_EQ(world.copyHosts.size(), 1u);
    world.during = nullptr;
  }
  // A paused folder is not wanted, so this Reconcile starts nothing.
  engine->Reconcile();  // still paused: no loop
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(world.waits.size(), 1u);

  ASSERT_TRUE(config::UpdateFolder(dir.str(), "f1", [](config::Folder& g) { g.Paused = false; }));
  // The resumed folder gets a new loop, whose first pass runs at once.
  engine->Reconcile();
  ASSERT_TRUE(world.AwaitWaits(2));
  EXPECT_EQ(Read("f1").Status, "synced");
}

TEST_F(SyncEngineTest, StaleSyncingBecomesInterruptedErrorKeepingItsTime) {
  config::Folder stale = MakeFolder("f1");
  stale.Status = "syncing";
  stale.LastSyncAt = "2025-05-05T05:05:05Z";
  config::Folder done = MakeFolder("f2");
  done.Status = "synced";
  ASSERT_TRUE(config::SaveFolders(dir.str(), {stale, done}));
  core::LogCapture log;
  Engine()->ClearStaleSyncing();
  EXPECT_EQ(Read("f1").Status, "error");
  EXPECT_EQ(Read("f1").LastError, "Sync was interrupted (the app or machine stopped) — retrying");
  EXPECT_EQ(Read("f1").LastSyncAt, "2025-05-05T05:05:05Z");
  EXPECT_EQ(Read("f2").Status, "synced");
  EXPECT_TRUE(log.Contains("info: SyncEngine: cleared stale \"syncing\" status for folder f1"));
}

// Twenty passes write their statuses at the same time; every write must survive in the shared
// folder file.
TEST_F(SyncEngineTest, TwentyFoldersSyncingAtOnceKeepEveryStatusWrite) {
  std::vector<config::Folder> folders;
  for (int i = 0; i < 20; ++i) folders.push_back(MakeFolder("f" + std::to_string(i)));
  ASSERT_TRUE(config::SaveFolders(dir.str(), folders));
  auto engine = Engine();
  engine->Reconcile();
  ASSERT_TRUE(world.AwaitWaits(20));
  engine.reset();
  auto stored = config::LoadFolders(dir.str());
  for (const auto& f : *stored) {
    EXPECT_EQ(f.Status, "synced") << f.ID;
    EXPECT_EQ(f.BytesSynced, 1234) << f.ID;
  }
}

// With the engine's own timers, as in the program: loops that wait for their next pass hold no
// thread, and destroying the engine with every timer pending ends them.
TEST_F(SyncEngineTest, WaitingLoopsHoldNoThread) {
  // Counts the process's threads through /proc/self/task.
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
  };
  std::vector<config::Folder> folders;
  for (int i = 0; i < 20; ++i) folders.push_back(MakeFolder("f" + std::to_string(i)));
  ASSERT_TRUE(config::SaveFolders(dir.str(), folders));
  // A sanitizer's runtime starts its own thread with the first thread made: that one is counted in.
  std::jthread([] {}).join();
  const auto before = threads();
  SyncOps ops = world.Ops();
  // Without After, the engine's own timer queue holds the waits, as in the program.
  ops.After = nullptr;
  auto engine = std::make_unique<SyncEngine>(Cfg, dir.str(), ops);
  engine->Reconcile();
  auto allSynced = [&] {
    auto stored = config::LoadFolders(dir.str());
    return stored && std::ranges::all_of(*stored, [](const config::Folder& f) { return f.Status == "synced"; });
  };
  // Polls for up to about ten seconds until every folder is synced and only the scheduler thread
  // is left over the baseline.
  for (int i = 0; i < 2000 && !(allSynced() && threads() == before + 1); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(allSynced());
  EXPECT_EQ(threads(), before + 1) << "only the scheduler is left while the loops wait";
  engine.reset();  // joins the scheduler without waiting out the 30 s timers
  // The count is back at the baseline, so the scheduler was joined and no pass thread remains.
  EXPECT_EQ(threads(), before);
}

}  // namespace
}  // namespace lan
