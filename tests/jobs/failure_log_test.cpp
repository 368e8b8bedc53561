/*
 * Drives FailureLog's WorkEnd with chosen outcomes and a clock the tests move by hand, then reads
 * the lines it wrote. A kind's first failure is written, repeats of it stay silent until an hour
 * after the last line, and a success closes the run with a summary. The outcome itself comes back
 * unchanged.
 */
#include "jobs/failure_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace steerd::jobs {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

class FailureLogTest : public ::testing::Test {
 protected:
  std::optional<Error> End(const std::string& kind, std::optional<Error> err) {
    JobRow row;
    row.kind = kind;
    return log_.WorkEnd(Context::Background(), row, std::move(err));
  }

  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::vector<std::string> lines_;
  // Declared after now_ and lines_ because its callbacks use both. The clock callback reads now_
  // at each call, so moving now_ moves the log's time.
  FailureLog log_{[this](std::string_view l) { lines_.emplace_back(l); }, [this] { return now_; }};
};

TEST_F(FailureLogTest, RepeatedFailuresLogOnceThenHourlyThenRecovery) {
  for (int i = 0; i < 5; ++i) {
    auto out = End("backup", Error("restic: repository locked"));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->Message(), "restic: repository locked");  // outcome unchanged
    now_ += minutes(1);
  }
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "backup: restic: repository locked");

  now_ += minutes(30);
  End("backup", Error("restic: repository locked"));
  EXPECT_EQ(lines_.size(), 1u) << "less than an hour since the last line";

  now_ += hours(1);
  End("backup", Error("restic: repository locked"));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[1].find("backup: restic: repository locked (still failing after"),
            std::string::npos)
      << lines_[1];

  // Five failures in the loop, one at 35 minutes and one at 95 make the 7 in the summary.
  EXPECT_FALSE(End("backup", std::nullopt).has_value());
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[2].rfind("backup: recovered after 7 failures over ", 0), 0u) << lines_[2];
}

TEST_F(FailureLogTest, KindsKeepSeparateStreamsAndSuccessAloneIsSilent) {
  End("reconcile", std::nullopt);
  End("reconcile", std::nullopt);
  EXPECT_TRUE(lines_.empty());

  End("backup", Error("a"));
  End("drill", Error("a"));
  // Drill's line in between does not restart backup's run, so this repeat stays silent.
  End("backup", Error("a"));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "backup: a");
  EXPECT_EQ(lines_[1], "drill: a");
}

}  // namespace
}  // namespace steerd::jobs
