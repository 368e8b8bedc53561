/*
 * Drives RepeatCollapse and KeyedRepeatCollapse with a hand-moved clock and checks which sightings
 * yield a line and what it says. The first sighting of a message is logged, equal ones stay silent
 * until an hour has passed since the last line, and then a summary gives the run's count and span.
 * RepeatCollapse follows a single run and reports recovery when given a success;
 * KeyedRepeatCollapse keeps a run per key and drops idle or surplus keys. Steps within a test
 * build on the state left by earlier ones, so moving or dropping one changes the counts in later
 * expected texts.
 */
#include "core/collapse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace steerd {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CollapsedLine and outside the unnamed one below.
void PrintTo(const CollapsedLine& l, std::ostream* os) {
  *os << (l.log ? "log " : "silent ") << ::testing::PrintToString(l.line);
}

namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// A clock the test moves by hand.
struct FakeClock {
  TimePoint now = TimePoint(std::chrono::hours(24 * 365 * 50));
  WallClock Fn() {
    // Captures this, so later changes to now are seen by the collapser; the FakeClock must outlive
    // it and stay in place.
    return [this] { return now; };
  }
};

MATCHER_P(Logs, line, "") { return arg.log && arg.line == line; }
// Also demands an empty line, so a suppressed result that still carries text fails. Logs("")
// differs from this by the log flag alone.
MATCHER(Silent, "") { return !arg.log && arg.line.empty(); }

TEST(RepeatCollapseTest, OnceThenHourlyThenRecovery) {
  FakeClock clock;
  RepeatCollapse c(clock.Fn());
  const TimePoint t0 = clock.now;
  Error err("dial tcp:\n   connection refused");
  const std::string flat = "dial tcp: connection refused";

  EXPECT_THAT(c.Observe(&err), Logs(flat));
  clock.now = t0 + 10min;
  EXPECT_THAT(c.Observe(&err), Silent());
  clock.now = t0 + 59min;
  EXPECT_THAT(c.Observe(&err), Silent());
  clock.now = t0 + 61min;
  // 61 minutes since the line at t0 end the silence. The 4 covers the first sighting, the two
  // silent ones and this one.
  EXPECT_THAT(c.Observe(&err), Logs(flat + " (still failing after 4 occurrences over 1h1m0s)"));
  // The hour now counts from the last line, the span from the first failure.
  clock.now = t0 + 120min;
  EXPECT_THAT(c.Observe(&err), Silent());
  clock.now = t0 + 121min + 500ms;
  // This comes 60 minutes and half a second after the line at 61min; the span of 2h1m0.5s is
  // rounded to 2h1m1s.
  EXPECT_THAT(c.Observe(&err), Logs(flat + " (still failing after 6 occurrences over 2h1m1s)"));

  clock.now = t0 + 122min;
  // The span runs up to the success itself, 122 minutes after t0, not to the last failure.
  EXPECT_THAT(c.Observe(Status{}),
              Logs("recovered after 6 failures over 2h2m0s; last error: " + flat));
  EXPECT_THAT(c.Observe(nullptr), Silent());

  // After recovery the same failure is new again.
  EXPECT_THAT(c.Observe(&err), Logs(flat));
}

TEST(RepeatCollapseTest, AnotherErrorStartsAnewRun) {
  FakeClock clock;
  RepeatCollapse c(clock.Fn());
  Error a("a failed");
  Error b("b failed");
  EXPECT_THAT(c.Observe(nullptr), Silent());
  EXPECT_THAT(c.Observe(&a), Logs("a failed"));
  EXPECT_THAT(c.Observe(&a), Silent());
  clock.now += 5s;
  EXPECT_THAT(c.Observe(&b), Logs("b failed"));
  clock.now += 30s;
  // A Status holding a copy of b continues the run begun through a pointer, so a run is not tied
  // to one Error object.
  Status failed = std::unexpected(b);
  EXPECT_THAT(c.Observe(failed), Silent());
  // Counts b's run alone: 2 failures over 30s, without the two of a.
  EXPECT_THAT(c.Observe(nullptr),
              Logs("recovered after 2 failures over 30s; last error: b failed"));
}

TEST(RepeatCollapseTest, EmptyMessageCountsFromItsFirstSighting) {
  FakeClock clock;
  RepeatCollapse c(clock.Fn());
  Error empty("");
  EXPECT_THAT(c.Observe(&empty), Logs(""));
  clock.now += 2h;
  EXPECT_THAT(c.Observe(&empty), Logs(" (still failing after 2 occurrences over 2h0m0s)"));
  EXPECT_THAT(c.Observe(nullptr), Logs("recovered after 2 failures over 2h0m0s; last error: "));
}

TEST(KeyedRepeatCollapseTest, PerKeyRuns) {
  FakeClock clock;
  KeyedRepeatCollapse c(clock.Fn());
  const TimePoint t0 = clock.now;
  // Keyed messages are logged unchanged, not flattened.
  EXPECT_THAT(c.Observe("a", "keep  a\n"), Logs("keep  a\n"));
  EXPECT_THAT(c.Observe("b", "keep  a\n"), Logs("keep  a\n"));
  clock.now = t0 + 30min;
  EXPECT_THAT(c.Observe("a", "keep  a\n"), Silent());
  EXPECT_THAT(c.Observe("a", "retire a"), Logs("retire a"));
  clock.now = t0 + 90min + 1s;
  EXPECT_THAT(c.Observe("a", "retire a"), Logs("retire a (unchanged, 2 occurrences over 1h0m1s)"));
  // "b" had been idle for an hour when "a" was looked up, so it starts over.
  EXPECT_THAT(c.Observe("b", "keep  a\n"), Logs("keep  a\n"));
}

TEST(KeyedRepeatCollapseTest, IdleKeysExpireAtExactlyOneHour) {
  FakeClock clock;
  KeyedRepeatCollapse c(clock.Fn());
  const TimePoint t0 = clock.now;
  c.Observe("idle", "m");
  clock.now = t0 + 59min + 59s;
  c.Observe("other", "x");
  EXPECT_EQ(c.Size(), 2u);
  // Both keys were still held at 59min59s; at exactly 60 minutes, looking up "other" drops "idle".
  clock.now = t0 + 60min;
  c.Observe("other", "x");
  EXPECT_EQ(c.Size(), 1u);
  EXPECT_THAT(c.Observe("idle", "m"), Logs("m"));
  // The requested key itself is never expired: its run continues.
  clock.now = t0 + 200min;
  EXPECT_THAT(c.Observe("idle", "m"), Logs("m (unchanged, 2 occurrences over 2h20m0s)"));
}

TEST(KeyedRepeatCollapseTest, EvictsTheLeastRecentlySeenBeyond512Keys) {
  FakeClock clock;
  KeyedRepeatCollapse c(clock.Fn());
  // The inserts span only 512 seconds, so no key reaches the idle hour and the losses below come
  // from the size bound.
  for (int i = 0; i < 512; i++) {
    c.Observe("k" + std::to_string(i), "m");
    clock.now += 1s;
  }
  EXPECT_EQ(c.Size(), 512u);
  // Touch k0 so k1 becomes the least recently seen.
  EXPECT_THAT(c.Observe("k0", "m"), Silent());
  EXPECT_THAT(c.Observe("k512", "m"), Logs("m"));
  EXPECT_EQ(c.Size(), 512u);
  EXPECT_THAT(c.Observe("k0", "m"), Silent());
  EXPECT_THAT(c.Observe("k2", "m"), Silent());
  EXPECT_THAT(c.Observe("k1", "m"), Logs("m"));  // forgotten, so new again

  KeyedRepeatCollapse small(clock.Fn(), 2);
  small.Observe("a", "m");
  // Makes "a" strictly older than "b", so the key evicted for "c" does not depend on how equal
  // times are ordered.
  clock.now += 1s;
  small.Observe("b", "m");
  small.Observe("c", "m");
  EXPECT_EQ(small.Size(), 2u);
  EXPECT_THAT(small.Observe("a", "m"), Logs("m"));
}

TEST(KeyedRepeatCollapseTest, AlwaysLogsAndRestartsTheRun) {
  FakeClock clock;
  KeyedRepeatCollapse c(clock.Fn());
  EXPECT_THAT(c.Observe("p", "skip p"), Logs("skip p"));
  EXPECT_THAT(c.Observe("p", "skip p"), Silent());
  EXPECT_THAT(c.Always("p", "retired p"), Logs("retired p"));
  EXPECT_THAT(c.Always("p", "retired p"), Logs("retired p"));
  clock.now += 59min;
  EXPECT_THAT(c.Observe("p", "retired p"), Silent());
  clock.now += 2min;
  // The second Always restarted the run at 1 and the two Observe calls make it 3; 59min plus 2min
  // give 1h1m0s.
  EXPECT_THAT(c.Observe("p", "retired p"),
              Logs("retired p (unchanged, 3 occurrences over 1h1m0s)"));
}

TEST(KeyedRepeatCollapseTest, DefaultClockIsTheSystemClock) {
  KeyedRepeatCollapse c;
  EXPECT_THAT(c.Observe("k", "m"), Logs("m"));
  EXPECT_THAT(c.Observe("k", "m"), Silent());
  RepeatCollapse r;
  Error e("x");
  EXPECT_THAT(r.Observe(&e), Logs("x"));
}

}  // namespace
}  // namespace steerd
