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
  const Error busy = ErrRepositoryBusy().Append("another process holds it");
  auto first = Ask(q, "a", Within(3s));
  ASSERT_TRUE(q.AwaitAsk());
  const auto running = q.Take();
  EXPECT_THAT(running.tenant_ids, ElementsAre("a"));
  auto ok = Ask(q, "b", Within(3s));
  AwaitWaiting(q, 1);
  auto failed = Ask(q, "c", Within(3s));
  AwaitWaiting(q, 2);
  std::this_thread::sleep_for(4s);
  q.Expire(busy);
  q.Answer(running, {Status{}});
  EXPECT_TRUE(first.get());

  // The worker finds the repository held: they still wait.
  q.Expire(busy);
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

// A batch that meets a repository another process holds is that wait, for
// the forgets of it and behind it alike: each past its bound is answered
// busy then, however little of its wait was its own, while one still within
// its bound waits again for the next batch, as does no forget whose caller
// has gone.
TEST(ForgetQueueTest, ABatchThatMeetsAHeldRepositoryCountsAgainstEveryBound) {
  ForgetQueue q;
  const Error held = ErrRepositoryBusy().Append("another process holds it");
  auto teardown = Ask(q, "teardown", Within(10min));
  auto beside = Ask(q, "beside", Within(300ms));
  auto going = Context::Cancelable();
  auto gone = Ask(q, "gone", Within(10min), going);
  AwaitWaiting(q, 3);
  const auto running = q.Take();
  EXPECT_THAT(running.tenant_ids, ::testing::UnorderedElementsAre("teardown", "beside", "gone"));
  auto behind = Ask(q, "behind", Within(300ms));
  AwaitWaiting(q, 1);
  going.Cancel();
  EXPECT_FALSE(gone.get());
  std::this_thread::sleep_for(600ms);
  std::vector<Status> results;
  for (size_t i = 0; i < running.asks.size(); i++) results.push_back(std::unexpected(held));
  q.Answer(running, std::move(results));

  for (auto* busy : {&beside, &behind}) {
    // Unanswered, it is served below.
    if (busy->wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "a forget past its bound still waits";
      continue;
    }
    auto got = busy->get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().IsSentinel(ErrRepositoryBusy()));
  }
  EXPECT_EQ(teardown.wait_for(0s), std::future_status::timeout);
  const auto next = q.Take();
  EXPECT_THAT(next.tenant_ids, ElementsAre("teardown"));
  q.Answer(next, std::vector<Status>(next.asks.size()));
  EXPECT_TRUE(teardown.get());
}

// A forget is answered busy only once its bound has passed and the worker
// finds what it waits for held, with what that is; the time restic takes
// is not counted. A caller whose context ends leaves the queue, and
// stopping answers whoever still waits.
TEST(ForgetQueueTest, BoundsCallersThatGoAndStopping) {
  ForgetQueue q;
  const Error held = ErrRepositoryBusy().Append("another process holds it");
  auto patient = Ask(q, "upkeep", {});
  AwaitWaiting(q, 1);
  const auto start = Clock::now();
  auto bounded = Ask(q, "bounded", Within(300ms));
  AwaitWaiting(q, 2);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(q.Waiting().asks.size(), 2u);
  q.Expire(held);
  auto busy = bounded.get();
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
