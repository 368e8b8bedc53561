/*
 * Checks how cancellation and deadlines pass from a Context to those derived from it, and that a
 * sleep ends early when its context is done.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace steerd {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root = Context::Background();
  Context mid = Context::WithCancel(root);
  Context leaf = Context::WithTimeout(mid, 1h);
  EXPECT_FALSE(leaf.Done());
  mid.Cancel();
  EXPECT_TRUE(leaf.Done());
  EXPECT_TRUE(leaf.Err()->Is(ErrorKind::kCanceled));
  EXPECT_EQ(leaf.Err()->Message(), "context canceled");
  EXPECT_FALSE(root.Done());
  // A child of a cancelled context starts done.
  EXPECT_TRUE(Context::WithCancel(mid).Done());
}

TEST(ContextTest, DeadlineIsTheEarlierOne) {
  // The inner hour cannot extend the outer 20ms, so the one-hour sleep below returns false after
  // about 20ms, with a deadline error rather than a cancellation.
  Context outer = Context::WithTimeout(Context::Background(), 20ms);
  Context inner = Context::WithTimeout(outer, 1h);
  ASSERT_TRUE(inner.Deadline().has_value());
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  EXPECT_FALSE(inner.SleepFor(1h));
  EXPECT_TRUE(inner.Err()->Is(ErrorKind::kDeadline));
  EXPECT_FALSE(inner.Check().has_value());
}

TEST(ContextTest, SleepWakesOnCancel) {
  Context ctx = Context::WithCancel(Context::Background());
  // The thread holds a copy of ctx; cancelling through it wakes the original, since copies share
  // their state.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(ctx.SleepFor(1h));
  canceller.join();
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

}  // namespace
}  // namespace steerd
