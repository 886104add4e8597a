#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lan/progress.h"

namespace lan {
namespace {

using namespace std::chrono_literals;

TEST(ParseStatsLine, ReadsTheToolsStatisticsAndLeavesUnknownTotalsOut) {
  struct Case {
    std::string line;
    std::optional<CopyStats> want;
  };
  for (const auto& c : std::vector<Case>{
           // As the tool writes them: mid-copy, at the start (no speed, no ETA), at the end.
           {R"({"level":"warning","msg":"x","stats":{"bytes":4280320,"errors":0,"eta":2,"speed":2248071.9,)"
            R"("totalBytes":9000000,"totalTransfers":3,"transfers":1},"time":"t"})",
            CopyStats{4280320, 9000000, 1, 3, 2248071.9, 2, 0}},
           {R"({"stats":{"bytes":0,"eta":null,"speed":0,"totalBytes":0,"totalTransfers":0,"transfers":0}})",
            CopyStats{}},
           {R"({"stats":{"bytes":9,"errors":2,"eta":0,"totalBytes":9,"transfers":3}})" "\r",
            CopyStats{9, 9, 3, std::nullopt, 0, 0, 2}},
           // Values of the wrong type or sign read as unknown, not as garbage.
           {R"({"stats":{"bytes":"7","eta":-1,"speed":-5,"totalBytes":1.5,"transfers":-2}})", CopyStats{}},
           {R"x({"level":"info","msg":"Copied (new)"})x", std::nullopt},
           {R"({"stats":[1,2]})", std::nullopt},
           {"2026/12/16 17:06:53 NOTICE: not JSON", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(parseStatsLine(c.line), c.want) << c.line;
  }
}

TEST(ProgressToJSON, ListsTheKnownFieldsInOrder) {
  CopyProgress p{"2026-12-16T06:43:50Z", CopyStats{100, std::nullopt, 1, std::nullopt, 10.6, std::nullopt, 0}};
  EXPECT_EQ(core::EncodeJSON(ToJSON(p)),
            R"({"started_at":"2026-12-16T06:43:50Z","bytes_done":100,"files_done":1,"rate":11})");
  p.Stats = CopyStats{100, 1000, 1, 4, 10, 90, 0};
  EXPECT_EQ(core::EncodeJSON(ToJSON(p)), R"({"started_at":"2026-12-16T06:43:50Z","bytes_done":100,"bytes_total":1000,)"
                                         R"("files_done":1,"files_total":4,"rate":10,"eta_seconds":90})");
}

TEST(ProgressStore, KeepsRunningCopiesOnlyAndCountsEveryChange) {
  ProgressStore store;
  const auto v0 = store.Version();
  store.Update("a", CopyStats{.BytesDone = 5});  // no copy runs: nothing kept, nothing changed
  EXPECT_FALSE(store.Get("a"));
  EXPECT_EQ(store.Version(), v0);

  store.Start("a", "2026-12-16T06:43:50Z");
  store.Update("a", CopyStats{.BytesDone = 5});
  const auto v1 = store.Version();
  store.Update("a", CopyStats{.BytesDone = 5});  // the same line again is no change
  EXPECT_EQ(store.Version(), v1);
  EXPECT_EQ(store.Get("a")->Stats.BytesDone, 5);
  EXPECT_EQ(store.Snapshot().size(), 1u);

  store.Finish("a");
  EXPECT_FALSE(store.Get("a"));
  EXPECT_GT(store.Version(), v1);
  const auto v2 = store.Version();
  store.Finish("a");
  EXPECT_EQ(store.Version(), v2);
  store.Changed();
  EXPECT_GT(store.Version(), v2);
}

TEST(ProgressStore, WaitEndsAtAChangeAtCancellationOrAtTheTimeOut) {
  ProgressStore store;
  auto ctx = core::Context::Background().WithCancel();

  // A change from another thread wakes the waiter.
  auto seen = store.Version();
  auto waiter = std::async(std::launch::async, [&] { return store.WaitChange(ctx, seen, 30s); });
  std::this_thread::sleep_for(50ms);
  store.Changed();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_NE(waiter.get(), seen);

  // A change that came before the wait began ends it at once.
  EXPECT_NE(store.WaitChange(ctx, seen, 30s), seen);

  // The client leaving (its context cancelled) ends the wait.
  seen = store.Version();
  waiter = std::async(std::launch::async, [&] { return store.WaitChange(ctx, seen, 30s); });
  std::this_thread::sleep_for(50ms);
  ctx.Cancel();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), seen);
  EXPECT_EQ(store.WaitChange(ctx, seen, 30s), seen);  // already cancelled: no wait at all

  EXPECT_EQ(store.WaitChange(core::Context::Background(), seen, 20ms), seen);
}

}  // namespace
}  // namespace lan
