#include "api/worker_pool_internal.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace api {
namespace {

using namespace std::chrono_literals;

// A gate that blocked jobs wait at until the test opens it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(WorkerPool, AJobFindingEveryThreadBusyGetsANewOne) {
  // Declared first: the pool joins its threads, still leaving the gate, before the gate goes.
  Gate gate;
  WorkerPool pool(2, 8);
  std::latch blocked(2);
  for (int i = 0; i < 2; ++i) pool.Post([&] { blocked.count_down(); gate.opened.wait(); });
  blocked.wait();

  std::promise<void> ran;
  pool.Post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << "a job waited behind busy handlers";
  EXPECT_EQ(pool.Threads(), 3u);
  gate.open.set_value();
  pool.Join();  // every job done before the test's locals go
}

// Short jobs clear a burst faster than new threads would start: none is added for them.
TEST(WorkerPool, ABurstOfShortJobsIsServedByTheThreadsThereAre) {
  WorkerPool pool(2, 64, 10s, 500ms);
  std::latch done(500);
  for (int i = 0; i < 500; ++i) pool.Post([&] { done.count_down(); });
  done.wait();
  EXPECT_EQ(pool.Threads(), 2u);
}

TEST(WorkerPool, IdleThreadsAreUsedBeforeNewOnes) {
  WorkerPool pool(4, 64);
  for (int round = 0; round < 50; ++round) {
    std::promise<void> done;
    pool.Post([&] { done.set_value(); });
    done.get_future().wait();
  }
  EXPECT_EQ(pool.Threads(), 4u);
}

TEST(WorkerPool, ThreadsAddedForABurstEndOnceIdle) {
  // Declared first: the pool joins its threads, still leaving the gate, before the gate goes.
  Gate gate;
  WorkerPool pool(2, 8, 100ms);
  std::latch blocked(8);
  for (int i = 0; i < 8; ++i) pool.Post([&] { blocked.count_down(); gate.opened.wait(); });
  blocked.wait();
  EXPECT_EQ(pool.Threads(), 8u);
  gate.open.set_value();

  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pool.Threads() > 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.Threads(), 2u) << "threads added for a burst stayed";
  // The pool works on as before, and grows again when it must.
  std::promise<void> ran;
  pool.Post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  pool.Join();  // every job done before the test's locals go
}

TEST(WorkerPool, AtTheCeilingJobsWaitForAFreeThread) {
  // Declared first: the pool joins its threads, still leaving the gate, before the gate goes.
  Gate gate;
  WorkerPool pool(1, 2);
  std::latch blocked(2);
  for (int i = 0; i < 2; ++i) pool.Post([&] { blocked.count_down(); gate.opened.wait(); });
  blocked.wait();

  std::promise<void> ran;
  pool.Post([&] { ran.set_value(); });
  auto later = ran.get_future();
  EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(pool.Threads(), 2u);
  gate.open.set_value();
  EXPECT_EQ(later.wait_for(5s), std::future_status::ready);
  pool.Join();  // every job done before the test's locals go
}

TEST(WorkerPool, JoinRunsWhatWasPostedAndDropsWhatComesAfter) {
  std::atomic<int> ran = 0;
  // Declared first: the pool joins its threads, still leaving the gate, before the gate goes.
  Gate gate;
  WorkerPool pool(1, 1);
  pool.Post([&] { gate.opened.wait(); ++ran; });
  for (int i = 0; i < 5; ++i) pool.Post([&] { ++ran; });
  gate.open.set_value();
  pool.Join();
  EXPECT_EQ(ran, 6);
  pool.Post([&] { ++ran; });
  EXPECT_EQ(ran, 6);
}

}  // namespace
}  // namespace api
