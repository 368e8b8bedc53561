// Parties take their turns at the daemon's handlers through the front door,
// with operators signed in at a provider that answers slowly: one address
// keeping thousands of requests queued, or leaving them behind as it
// resets its connections, costs operators and tenants no more than half
// their throughput; and strangers keeping the room of requests without a
// credential full (made-up sign-in callbacks, each a slow token request to
// the operators' provider; made-up codes at the broker from 64 addresses)
// keep neither an operator's sign-in nor a user's login through the broker
// waiting, through the edge or directly.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/flood.h"
#include "cmd/front_stage.h"

namespace steerd {
namespace {

using testing::Flood;
using testing::FrontStage;
using Asked = FrontStage::Asked;
using namespace std::chrono_literals;

// Each sign-in or login step answers within this beside the strangers.
constexpr double kStepWithinMs = 2000;

class TurnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With the control pool's default of two idle connections, requests
    // slowed by any load make the pool close and reopen connections, whose
    // new server processes cost more than the requests: the throughput
    // measured would be the pool's, and the daemon alone would serve a
    // third of what it serves tuned as the README advises.
    auto stage =
        FrontStage::Start({.operator_sign_in = true, .logins = true, .idle_as_open = true});
    ASSERT_TRUE(stage) << stage.error().Message();
    stage_ = std::move(*stage).release();
  }
  static void TearDownTestSuite() { delete stage_; }
  void SetUp() override { ASSERT_NE(stage_, nullptr); }

  // Answers an operator's reading of a tenant, and a tenant's listing of
  // its backups, get in 5 s, asked at once on keep-alive connections.
  struct Served {
    int operators = 0, tenants = 0;
  };
  static Served Throughput() {
    Served out;
    std::thread tenant([&] {
      out.tenants = stage_->Throughput(stage_->Wire(Asked::kTenantsListing), 2, 5s)[200];
    });
    out.operators = stage_->Throughput(stage_->Wire(Asked::kOperatorsReading), 4, 5s)[200];
    tenant.join();
    return out;
  }

  // An operator's sign-in and a user's login through the broker, through
  // the edge and directly, three rounds: every step as it should be, within
  // the bound.
  static void ExpectLoginsServed() {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      for (bool via_edge : {true, false}) {
        auto steps = stage_->OperatorSignIn(via_edge);
        EXPECT_EQ(steps.size(), 3u);
        for (const auto& a : stage_->BrokerLogin(via_edge)) steps.push_back(a);
        EXPECT_EQ(steps.size(), 6u);
        for (const auto& a : steps) {
          const int expected =
              a.probe.starts_with("sign-in: me") || a.probe.starts_with("login: token") ? 200 : 302;
          EXPECT_EQ(a.status, expected) << a.probe;
          EXPECT_LT(a.ms, kStepWithinMs) << a.probe;
        }
      }
    }
  }

  static FrontStage* stage_;
};

FrontStage* TurnsTest::stage_ = nullptr;

// One address keeps 4,000 keep-alive requests for "me" queued without a
// credential, asking again as soon as each is answered (a second later
// when told to come back); then 64 of its connections send the same and
// reset, anew at once. Operators and tenants keep at least half of what
// they are served alone (a queue whose cost grows with its waiters leaves
// them 0.07 to 0.37 on two cores).
TEST_F(TurnsTest, ABacklogFromOneAddressLeavesOthersTheirThroughput) {
  const std::string me = stage_->Wire(Asked::kStrangersMe);
  struct Case {
    const char* name;
    Flood::Options flood;
  } cases[] = {
      {"a backlog on keep-alive connections",
       {stage_->direct(), {"127.0.0.5"}, 4000, me, Flood::Mode::kKeepAlive, 1s}},
      {"requests sent and reset", {stage_->direct(), {"127.0.0.6"}, 64, me, Flood::Mode::kReset}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A busy machine may slow one measure (alone ones vary by half on
    // one): a fault slows every one, to a fifth or less.
    Served alone, beside;
    for (int attempt = 0; attempt < 5; ++attempt) {
      alone = Throughput();
      Flood flood(c.flood);
      std::this_thread::sleep_for(3s);
      beside = Throughput();
      flood.Stop();
      std::string answers;
      for (auto [status, n] : flood.ByStatus()) answers += fmt::format(" {}: {}", status, n);
      ::testing::Test::RecordProperty(
          fmt::format("{}_{}", c.name, attempt),
          fmt::format("alone {}/{}, beside {}/{}; sent {},{}", alone.operators, alone.tenants,
                      beside.operators, beside.tenants, flood.Sent(), answers));
      if (2 * beside.operators >= alone.operators && 2 * beside.tenants >= alone.tenants) {
        break;
      }
    }
    EXPECT_GT(alone.operators, 0);
    EXPECT_GT(alone.tenants, 0);
    EXPECT_GE(2 * beside.operators, alone.operators) << "alone " << alone.operators;
    EXPECT_GE(2 * beside.tenants, alone.tenants) << "alone " << alone.tenants;
    // Between the cases, whatever the flood left is gone.
    std::this_thread::sleep_for(6s);
  }
}

// Two addresses of 128 connections each send made-up sign-in callbacks,
// whose state matches their own made-up cookies: each makes the daemon ask
// the operators' provider for a token (0.1 to 0.2 s) before it answers 502.
// Beside them, 64 addresses of 100 connections each exchange made-up codes
// at the broker. Every step of an operator's sign-in and of a user's login
// through the broker is answered as it should be within 2 s.
TEST_F(TurnsTest, StrangersKeepNoSignInOrLoginWaiting) {
  Flood callbacks({stage_->direct(),
                   {"127.0.0.7", "127.0.0.8"},
                   128,
                   stage_->Wire(Asked::kMadeUpCallback),
                   Flood::Mode::kKeepAlive});
  Flood tokens({stage_->direct(), FrontStage::ManyV4(), 100, stage_->Wire(Asked::kMadeUpCode),
                Flood::Mode::kKeepAlive});
  std::this_thread::sleep_for(3s);
  ExpectLoginsServed();
  callbacks.Stop();
  tokens.Stop();
  // The strangers were answered as their requests deserve: the callbacks
  // after a token request each.
  EXPECT_GT(callbacks.ByStatus()[502], 0);
  EXPECT_GT(tokens.ByStatus()[400], 0);
}

}  // namespace
}  // namespace steerd
