// Sweep scheduling, the parallel limit and the route wait of the prober,
// against loopback listeners that never answer or refuse.

#include "edge/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/edge/caddy_server.h"
#include "support/edge/route_rows.h"
#include "support/edge/stalled_listener.h"

namespace steerd::edge {
namespace {

using testing::RouteRow;

// Takes no lock: the tests read sweeps only after ProbeIfDue has returned or the thread running it
// has been joined.
class RecordingObserver : public metrics::ProbeObserver {
 public:
  void ObserveRouteProbes(const std::vector<metrics::ProbeResult>& results) override {
    sweeps.push_back(results);
  }
  std::vector<std::vector<metrics::ProbeResult>> sweeps;
};

std::vector<db::TenantRoute> Routes(int n) {
  std::vector<db::TenantRoute> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(RouteRow("t" + std::to_string(i) + ".example.test", "hosted_internal",
                           "127.0.0.1:" + std::to_string(9000 + i)));
  }
  return out;
}

TEST(ProbeTest, SweepsAtMostOncePerInterval) {
  // Nothing listens there: every probe is refused at once.
  const std::string refused = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  struct Case {
    Duration interval;
    Duration wait_short;  // no sweep after this long
    Duration wait_long;   // a sweep after this long
  };
  // Zero and negative intervals fall back to two minutes. The limit itself is inclusive: with 10
  // seconds, nothing happens after 9 and a sweep runs at exactly 10.
  for (const Case& c :
       {Case{Duration::zero(), std::chrono::seconds(119), std::chrono::minutes(2)},
        Case{std::chrono::seconds(-5), std::chrono::seconds(119), std::chrono::minutes(2)},
        Case{std::chrono::seconds(10), std::chrono::seconds(9), std::chrono::seconds(10)}}) {
    auto observer = std::make_shared<RecordingObserver>();
    auto now = std::chrono::steady_clock::now();
    EdgeProbeOptions o;
    o.Addr = refused;
    o.Interval = c.interval;
    o.Observer = observer;
    // The prober reads this variable by reference, so the test moves time on without sleeping. It
    // is declared before the probe and thus outlives it.
    o.Now = [&now] { return now; };
    EdgeProbe probe(o);
    auto routes = Routes(2);

    // The first call sweeps at once, whatever the interval.
    probe.ProbeIfDue(Context::Background(), routes);
    ASSERT_EQ(observer->sweeps.size(), 1u);
    ASSERT_EQ(observer->sweeps[0].size(), 2u);
    EXPECT_EQ(observer->sweeps[0][1].Host, "t1.example.test");
    // Status 0 stands for no HTTP answer at all; the reason is in Err.
    EXPECT_EQ(observer->sweeps[0][1].StatusCode, 0);
    EXPECT_TRUE(observer->sweeps[0][1].Err.has_value());

    now += c.wait_short;
    probe.ProbeIfDue(Context::Background(), routes);
    EXPECT_EQ(observer->sweeps.size(), 1u);
    // Adds only the remainder, 119 s + 1 s = 120 s after the first sweep. This also shows that the
    // skipped call did not restart the interval.
    now += c.wait_long - c.wait_short;
    // An empty route set still sweeps: the gauges are emptied.
    probe.ProbeIfDue(Context::Background(), {});
    ASSERT_EQ(observer->sweeps.size(), 2u);
    EXPECT_TRUE(observer->sweeps[1].empty());
  }
}

TEST(ProbeTest, WithNoOneToTellNothingIsProbed) {
  testing::StalledListener edge;
  // No Observer is set, so a due sweep has nowhere to report and opens no connection.
  EdgeProbe probe({.Addr = edge.Address()});
  probe.ProbeIfDue(Context::Background(), Routes(3));
  // Gives a connection made in the background time to show up before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(edge.Accepted(), 0);
}

TEST(ProbeTest, AtMostEightProbesAtOnceAndFailuresAreLogged) {
  testing::StalledListener edge;
  auto observer = std::make_shared<RecordingObserver>();
  // Guards log in case lines arrive from several probe threads at once. After the join below it is
  // read without the lock.
  std::mutex log_mu;
  std::vector<std::string> log;
  EdgeProbeOptions o;
  o.Addr = edge.Address();
  o.Observer = observer;
  o.Logger = [&](std::string_view line) {
    std::lock_guard lock(log_mu);
    log.emplace_back(line);
  };
  EdgeProbe probe(o);
  auto ctx = Context::WithCancel(Context::Background());
  // The listener never answers, so ProbeIfDue would block here; it runs on its own thread while
  // this one counts connections.
  std::thread sweep([&] { probe.ProbeIfDue(ctx, Routes(20)); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Gives up after three seconds, so a lower limit fails the check below instead of hanging the
  // test.
  while (edge.Open() < 8 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With eight open, twelve routes still wait. The pause gives a ninth connection the chance to
  // appear if the limit did not hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(edge.Open(), 8);
  // Ending the pass ends every probe; the sweep still reports them all.
  ctx.Cancel();
  sweep.join();
  // The peak covers the whole run, including what happened to the waiting routes after the cancel.
  EXPECT_EQ(edge.MostOpen(), 8);
  ASSERT_EQ(observer->sweeps.size(), 1u);
  ASSERT_EQ(observer->sweeps[0].size(), 20u);
  // Results keep the order of the routes although the probes run side by side.
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(observer->sweeps[0][i].Host, "t" + std::to_string(i) + ".example.test");
    EXPECT_TRUE(observer->sweeps[0][i].Err.has_value());
  }
  ASSERT_EQ(log.size(), 20u);
  // Lines may come in any order, so only the text common to every host is checked, not which host
  // is first.
  EXPECT_TRUE(log[0].starts_with("WARNING: route probe failed for \"t")) << log[0];
  EXPECT_NE(log[0].find(" via edge " + edge.Address() + " (upstream 127.0.0.1:90"),
            std::string::npos)
      << log[0];
}

TEST(ProbeTest, AwaitRouteNeedsAHostAndEndsWithTheCaller) {
  testing::StalledListener edge;
  EdgeProbe probe({.Addr = edge.Address()});
  // A blank host must fail at once: this context has no deadline that would end a wait.
  auto none = probe.AwaitRoute(Context::Background(), "  ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "await route: no host");

  // The listener accepts but never answers, so only the deadline can end this wait. The message
  // shows the host trimmed.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto late = probe.AwaitRoute(ctx, " acme.example.test ");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(),
            "the edge does not serve acme.example.test: context deadline exceeded");
  // The error keeps its kind under the added text, so callers can still tell a timeout from other
  // failures.
  EXPECT_TRUE(late.error().Is(ErrorKind::kDeadline));
}

}  // namespace
}  // namespace steerd::edge
