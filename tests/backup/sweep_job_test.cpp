/*
 * Pins the queue settings of the sweep job: a single attempt, uniqueness by kind, and a 60 second
 * period with a run at start, which together decide how often it can run.
 */
#include "backup/sweep_job.h"

#include <gtest/gtest.h>

namespace steerd::backup {
namespace {

TEST(SweepJobTest, OneAttemptNeverTwiceAtOnceEveryMinuteAndAtStart) {
  auto insert = jobs::MakeInsert(SweepArgs{});
  EXPECT_EQ(insert.kind, "backup");
  EXPECT_EQ(insert.args_json, "{}");
  EXPECT_EQ(insert.opts.queue, "default");
  EXPECT_EQ(insert.opts.max_attempts, 1);
  EXPECT_EQ(insert.opts.unique, jobs::UniqueBy::kKind);
  EXPECT_TRUE(SweepArgs::FromJSON("{}"));
  auto periodic = SweepPeriodic();
  EXPECT_EQ(periodic.interval, std::chrono::seconds(60));
  EXPECT_TRUE(periodic.run_on_start);
  EXPECT_EQ(periodic.make().kind, "backup");
}

}  // namespace
}  // namespace steerd::backup
