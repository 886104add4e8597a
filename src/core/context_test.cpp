/*
 * Tests that cancellation spreads to descendants and cuts their waits short, that deadlines are
 * inherited, and that cancel callbacks run only once.
 */
#include "core/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesGrandchildrenAndEndsTheirWaitsAtOnce) {
  auto root = Context::Background();
  auto child = root.WithCancel();
  auto grandchild = child.WithTimeout(1h);
  std::atomic<bool> finished_full_wait{true};
  std::thread waiter([&] { finished_full_wait = grandchild.WaitFor(1h); });
  // The pause usually lets the waiter block in WaitFor first; in either order the wait ends with
  // false.
  std::this_thread::sleep_for(20ms);
  child.Cancel();
  waiter.join();  // would hang for an hour if the wait ignored cancellation
  EXPECT_FALSE(finished_full_wait);
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
  // Cancelling a child leaves its parent untouched.
  EXPECT_FALSE(root.Done());
}

TEST(Context, ChildOfCancelledParentIsBornCancelled) {
  auto parent = Context::Background().WithCancel();
  parent.Cancel();
  EXPECT_TRUE(parent.WithCancel().Done());
  EXPECT_FALSE(parent.WithCancel().WaitFor(1h));
}

TEST(Context, DeadlineIsInheritedAndNeverExtended) {
  auto parent = Context::Background().WithTimeout(30ms);
  auto child = parent.WithTimeout(1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // The child's 1h timeout cannot outlast the parent's 30ms, so the wait ends early with the
  // deadline error.
  EXPECT_FALSE(child.WaitFor(1h));
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
}

TEST(Context, WaitForCompletesWhenNothingEndsIt) {
  auto ctx = Context::Background().WithTimeout(1h);
  EXPECT_TRUE(ctx.WaitFor(5ms));
  EXPECT_FALSE(ctx.Err().has_value());
}

TEST(Context, OnCancelRunsOnceAndNotAfterUnregistering) {
  auto ctx = Context::Background().WithCancel();
  int fired = 0, dropped = 0;
  auto keep = ctx.OnCancel([&] { ++fired; });
  { auto gone = ctx.OnCancel([&] { ++dropped; }); }
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // Registering on a context that is already cancelled runs the callback at once, before OnCancel
  // returns.
  auto r = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace core
