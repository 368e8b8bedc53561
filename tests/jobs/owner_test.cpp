/*
 * Checks the record that names the process owning a job, and the verdict on whether that process
 * is gone. The first test turns an Owner into text and back and feeds the parser short and
 * malformed records. The second builds owners from real child processes and compares OwnerGone's
 * answer, given this process as the observer, with the expected one.
 */
#include "jobs/owner.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/jobs/processes.h"

namespace steerd::jobs {
namespace {

using testing::EndedPid;
using testing::LiveChild;

TEST(OwnerTest, TextRoundTripsAndOlderRecordsStillRead) {
  Owner me = ThisProcess("0190aaaa-bbbb");
  ASSERT_FALSE(me.boot_id.empty());
  ASSERT_NE(me.pid_ns, 0u);
  ASSERT_NE(me.start_ticks, 0u);
  auto back = Owner::Parse(me.Text());
  ASSERT_TRUE(back) << me.Text();
  EXPECT_EQ(back->Text(), me.Text());
  EXPECT_EQ(back->start_ticks, me.start_ticks);

  auto older = Owner::Parse("ctl-1/4242/0190aaaa");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->host, "ctl-1");
  EXPECT_EQ(older->pid, 4242);
  EXPECT_EQ(older->instance, "0190aaaa");
  EXPECT_TRUE(older->boot_id.empty());
  // Refused are a missing part, a pid that is zero or not a number, a record of five parts, a
  // namespace that is not a number and an empty boot id.
  for (const char* bad :
       {"", "host", "host/x/uuid", "host/0/uuid", "h/1/u/boot/ns", "h/1/u/b/x/9", "h/1/u//5/9"}) {
    EXPECT_FALSE(Owner::Parse(bad)) << bad;
  }
}

// Only an owner that ran here, in this namespace, since this boot is judged;
// its process is gone when its pid is free, a zombie, or a process started
// at another time.
TEST(OwnerTest, GoneOnlyWhenThisHostCanTell) {
  const Owner self = ThisProcess("self");
  LiveChild live;
  LiveChild zombie;
  auto live_stat = ReadProcStat(live.pid());
  auto zombie_stat = ReadProcStat(zombie.pid());
  // Both stats are read before the zombie's exit, so its record carries the true start time and
  // the verdict must come from its state, not from a mismatch.
  ASSERT_TRUE(live_stat && zombie_stat);
  zombie.Exit();
  const pid_t ended = EndedPid();

  // Copies this process's host, boot and namespace, so each case differs only in what it changes.
  auto here = [&](int64_t pid, uint64_t ticks) {
    Owner o = self;
    o.instance = "other";
    o.pid = pid;
    o.start_ticks = ticks;
    return o;
  };
  struct Case {
    std::string name;
    std::function<Owner()> owner;
    bool gone;
  };
  // The last four cases use the ended pid, which counts as gone in the third; each expects false
  // because one part of the record rules out a verdict.
  const std::vector<Case> cases = {
      {"this process, another runtime", [&] { return here(self.pid, self.start_ticks); }, false},
      {"a live process", [&] { return here(live.pid(), live_stat->start_ticks); }, false},
      {"an ended process", [&] { return here(ended, 12345); }, true},
      {"a zombie", [&] { return here(zombie.pid(), zombie_stat->start_ticks); }, true},
      {"a pid now another process's", [&] { return here(live.pid(), live_stat->start_ticks + 1); },
       true},
      {"another host",
       [&] {
         Owner o = here(ended, 12345);
         o.host += "-elsewhere";
         return o;
       },
       false},
      {"another boot",
       [&] {
         Owner o = here(ended, 12345);
         o.boot_id = "00000000-0000-0000-0000-000000000000";
         return o;
       },
       false},
      {"another PID namespace",
       [&] {
         Owner o = here(ended, 12345);
         o.pid_ns += 1;
         return o;
       },
       false},
      {"recorded without boot, namespace and start",
       [&] { return *Owner::Parse(fmt::format("{}/{}/old", self.host, ended)); }, false},
  };
  for (const auto& c : cases) {
    // False covers both a live owner and one that cannot be judged; only true says the process has
    // ended.
    EXPECT_EQ(OwnerGone(c.owner(), self), c.gone) << c.name;
  }
}

}  // namespace
}  // namespace steerd::jobs
