// The forgets waiting to be served together: the test plays the worker.

#include "backup/forget_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace steerd::backup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

LockWait Within(Clock::duration bound) { return LockWait::Until(Clock::now() + bound); }

// Waits until the queue holds that many forgets.
void AwaitWaiting(ForgetQueue& q, size_t n) {
  const auto until = Clock::now() + 30s;
  while (q.Waiting().asks.size() < n) {
    ASSERT_LT(Clock::now(), until) << "never " << n << " forgets waiting";
    std::this_thread::sleep_for(10ms);
  }
}

std::future<Status> Ask(ForgetQueue& q, const std::string& tenant, const LockWait& wait,
                        Context ctx = Context::Background()) {
  return std::async(std::launch::async,
                    [&q, tenant, wait, ctx] { return q.Forget(ctx, tenant, wait); });
}

// Forgets asked for while a batch runs wait for it, however long it outlasts
// their bound, and go together in the next batch, each with its own answer.
TEST(ForgetQueueTest, ForgetsBehindABatchWaitForItAndGoTogetherWithTheirOwnAnswers) {
  ForgetQueue q;
  auto first = Ask(q, "a", Within(2s));
  ASSERT_TRUE(q.AwaitAsk());
  const auto running = q.Take();
  EXPECT_THAT(running.tenant_ids, ElementsAre("a"));
  auto ok = Ask(q, "b", Within(2s));
  auto failed = Ask(q, "c", Within(2s));
  AwaitWaiting(q, 2);
  std::this_thread::sleep_for(3s);
  q.Answer(running, {Status{}});
  EXPECT_TRUE(first.get());

  const auto next = q.Take();
  EXPECT_THAT(next.tenant_ids, ElementsAre("b", "c"));
  ASSERT_TRUE(next.wait.until);
  EXPECT_GT(*next.wait.until, Clock::now());
  q.Answer(next, {Status{}, Fail("forget snapshots: unable to remove snapshot")});
  EXPECT_TRUE(ok.get());
  auto got = failed.get();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("unable to remove snapshot"));
}

// A forget whose bound passes while the worker waits for the repository or
// the backup lock is answered that the repository is busy with what it
// waits for; one without a bound keeps waiting. A caller whose context ends
// leaves the queue, and stopping answers whoever still waits.
TEST(ForgetQueueTest, BoundsCallersThatGoAndStopping) {
  ForgetQueue q;
  q.WaitingFor(ErrRepositoryBusy().Append("another process holds it"));
  auto patient = Ask(q, "upkeep", {});
  const auto start = Clock::now();
  auto busy = q.Forget(Context::Background(), "bounded", Within(300ms));
  EXPECT_GE(Clock::now() - start, 300ms);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().IsSentinel(ErrRepositoryBusy()));
  EXPECT_THAT(busy.error().Message(), HasSubstr("another process holds it"));

  auto gone = Context::Cancelable();
  auto leaving = Ask(q, "gone", {}, gone);
  AwaitWaiting(q, 2);
  gone.Cancel();
  EXPECT_FALSE(leaving.get());
  EXPECT_THAT(q.Waiting().tenant_ids, ElementsAre("upkeep"));

  q.Stop();
  auto stopped = patient.get();
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().Message(), HasSubstr("stopped"));
  EXPECT_FALSE(q.AwaitAsk());
  EXPECT_FALSE(q.Forget(Context::Background(), "late", {}));
}

}  // namespace
}  // namespace steerd::backup
