// The edge the daemon configures, with its bounds on clients set short, lets
// no client that stalls keep its connection: each is answered or closed
// within its bound, on the HTTPS port and on the HTTP port alike.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/front_stage.h"

namespace steerd {
namespace {

using testing::FrontStage;
using Stall = FrontStage::Stall;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a busy machine may add to a bound before the edge acts on it.
constexpr auto kMargin = 15s;

TEST(EdgeStallTest, EveryStalledClientIsAnsweredOrClosedWithinItsBound) {
  FrontStage::Options options;
  options.edge_settings = "header_timeout = 2s\nbody_timeout = 6s\nidle_timeout = 4s\n";
  auto stage = FrontStage::Start(options);
  ASSERT_TRUE(stage) << stage.error().Message();

  struct Case {
    const char* name;
    Stall kind;
    std::chrono::seconds bound;
  };
  const Case cases[] = {
      {"a connection that never starts TLS", Stall::kNoHandshake, 2s},
      {"a TLS connection that never sends a request", Stall::kIdleTls, 2s},
      {"a header that never ends", Stall::kEndlessHeader, 2s},
      {"a connection kept open after its answer", Stall::kKeptAlive, 4s},
      {"a body announced that never arrives", Stall::kAnnouncedBody, 6s},
      {"a connection to the HTTP port that never sends a request", Stall::kIdleHttp, 2s},
  };
  struct Open {
    std::unique_ptr<FrontStage::Stalled> client;
    Clock::time_point since;
    int end = 0;
    double seconds = 0;
  };
  std::vector<Open> open;
  for (const auto& c : cases) {
    open.push_back({(*stage)->OpenStalled(c.kind, "127.0.0.3"), Clock::now()});
    ASSERT_TRUE(open.back().client->Ok()) << c.name;
  }
  // All at once, so the test takes the longest bound rather than their sum.
  const auto until = Clock::now() + 6s + kMargin;
  for (bool waiting = true; waiting && Clock::now() < until;) {
    waiting = false;
    for (auto& o : open) {
      if (o.end != 0) continue;
      o.end = o.client->End(0);
      if (o.end == 0) {
        waiting = true;
        continue;
      }
      o.seconds = std::chrono::duration<double>(Clock::now() - o.since).count();
    }
    std::this_thread::sleep_for(20ms);
  }
  for (size_t i = 0; i < open.size(); ++i) {
    const auto& c = cases[i];
    const auto& o = open[i];
    if (o.end == 0) {
      ADD_FAILURE() << c.name << " is still open after "
                    << std::chrono::duration<double>(Clock::now() - o.since).count() << " s";
      continue;
    }
    // Ended by its own bound, not another.
    EXPECT_GE(o.seconds, static_cast<double>(c.bound.count()) - 1) << c.name;
    EXPECT_LE(o.seconds, static_cast<double>((c.bound + kMargin).count())) << c.name;
    // Only the announced body was passed on, and so may be answered.
    if (c.kind != Stall::kAnnouncedBody) {
      EXPECT_EQ(o.end, -1) << c.name;
    }
  }
}

}  // namespace
}  // namespace steerd
