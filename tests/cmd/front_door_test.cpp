// The front door behind the edge the daemon configures: one client set on
// holding the room other requests need, through the edge or from the
// addresses of one IPv6 /64 directly, keeps nobody else out, nor do many
// senders or tenants each holding all it may, nor senders holding the room
// for headers still arriving; and no field a client sends makes its
// requests count as another client's.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/front_stage.h"

namespace steerd {
namespace {

using testing::FrontStage;
using Upload = FrontStage::Upload;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each probe answers within this while the uploads go on.
constexpr double kPatienceMs = 3000;

class FrontDoorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto stage = FrontStage::Start();
    ASSERT_TRUE(stage) << stage.error().Message();
    stage_ = std::move(*stage).release();
    // Unhindered, every probe is answered: these are the answers to keep.
    baseline_ = new std::vector<FrontStage::Answer>(stage_->Probe());
    for (const auto& a : *baseline_) {
      EXPECT_TRUE(a.status >= 200 && a.status < 500) << a.probe << ": " << a.status;
    }
  }
  static void TearDownTestSuite() {
    delete baseline_;
    delete stage_;
  }
  void SetUp() override { ASSERT_NE(stage_, nullptr); }

  // Probes every few seconds while the uploads go on, each compared with its
  // unhindered answer.
  void ProbeFor(std::chrono::seconds duration) {
    auto until = Clock::now() + duration;
    for (int round = 0; Clock::now() < until; ++round) {
      auto begin = Clock::now();
      auto answers = stage_->Probe();
      ASSERT_EQ(answers.size(), baseline_->size());
      for (size_t i = 0; i < answers.size(); ++i) {
        const auto& a = answers[i];
        EXPECT_EQ(a.status, (*baseline_)[i].status) << a.probe << " in round " << round;
        EXPECT_LT(a.ms, kPatienceMs) << a.probe << " in round " << round;
      }
      std::this_thread::sleep_until(begin + 4s);
    }
  }

  // The hostile uploads refused so far for want of room: those past what
  // their sender or tenant may hold.
  static int Refused() {
    int n = 0;
    for (auto [status, count] : stage_->AttackAnswers()) n += status == 503 ? count : 0;
    return n;
  }

  static FrontStage* stage_;
  static std::vector<FrontStage::Answer>* baseline_;
};

FrontStage* FrontDoorTest::stage_ = nullptr;
std::vector<FrontStage::Answer>* FrontDoorTest::baseline_ = nullptr;

// One client (127.0.0.2) through the edge, and three addresses of one /64
// directly, upload to the broker's token endpoint, which needs no
// credential: 1 MiB held short of its end, 1 MiB a byte at a time (anew
// before the body deadline ends it), and forms at their limit held short of
// their end, more than one client may hold.
TEST_F(FrontDoorTest, HostileUploadsKeepNobodyOut) {
  stage_->Attack(Upload::kHeld, "127.0.0.2", 32);
  stage_->Attack(Upload::kTrickled, "127.0.0.2", 32);
  stage_->Attack(Upload::kAtLimit, "127.0.0.2", 48);
  for (const auto& source : FrontStage::Slash64()) {
    stage_->Attack(Upload::kHeld, source, 8);
    stage_->Attack(Upload::kTrickled, source, 8);
  }
  std::this_thread::sleep_for(2s);
  // Past the trickles' renewal.
  ProbeFor(55s);
  stage_->StopAttacks();
}

// The same uploads, each claiming to come from the probes' own address in
// every field a proxy might set: they still count as their senders'.
TEST_F(FrontDoorTest, AClaimedClientAddressChangesNothing) {
  const std::vector<std::string> claims = {"X-Forwarded-For: 127.0.0.1", "Forwarded: for=127.0.0.1",
                                           "X-Real-IP: 127.0.0.1", "X-Vyr-Edge-Client: 127.0.0.1",
                                           "X-Vyr-Edge-Key: a-guess"};
  stage_->Attack(Upload::kHeld, "127.0.0.2", 32, claims);
  stage_->Attack(Upload::kAtLimit, "127.0.0.2", 48, claims);
  for (const auto& source : FrontStage::Slash64()) {
    stage_->Attack(Upload::kAtLimit, source, 16, claims);
  }
  // Long enough for whatever a test before left waiting for room to be
  // refused, so that these uploads hold what they can before the probes.
  std::this_thread::sleep_for(6s);
  ProbeFor(16s);
  stage_->StopAttacks();
}

// Many senders, each holding what one sender may of the room that requests
// without a credential share: chunked forms to the broker of which no byte
// comes, more than the room lets one sender keep. Logins go on as ever,
// those whose form comes a moment after the header included.
TEST_F(FrontDoorTest, SixtyFourSendersKeepNoLoginOut) {
  struct Case {
    const char* name;
    const std::vector<std::string>& senders;
    // Whether the refusals of the forms past a sender's bound reach it: the
    // edge holds an answer back while the body it waits for does not come.
    bool refusals_seen;
  } cases[] = {
      {"64 IPv4 addresses through the edge", FrontStage::ManyV4(), false},
      {"64 /64s of one /56 directly", FrontStage::ManySlash64s(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int refused = Refused();
    for (const auto& source : c.senders) stage_->Attack(Upload::kSilent, source, 6);
    std::this_thread::sleep_for(6s);
    ProbeFor(16s);
    stage_->StopAttacks();
    // Each sender held all it may.
    if (c.refusals_seen) {
      EXPECT_GE(Refused() - refused, static_cast<int>(c.senders.size()));
    }
  }
}

// Tenants, each holding what one tenant may with bodies held short of
// their end, keep neither another tenant nor a login out.
TEST_F(FrontDoorTest, EightTenantsAtTheirBoundKeepNobodyOut) {
  for (const auto& token : stage_->OtherTenantTokens()) {
    stage_->Attack(Upload::kTenantHeld, "127.0.0.2", 32, {"X-Vyr-Control-Token: " + token});
  }
  std::this_thread::sleep_for(6s);
  ProbeFor(16s);
  stage_->StopAttacks();
}

// Eleven senders, each from a /64 of its own straight to the daemon, hold
// what they can of the room for headers still arriving: 260 connections
// each trickling a header of 31 KiB, more than the room takes. Operators'
// requests with headers of 3 and 6 KiB, sent whole or in segments of 1,448
// bytes a moment apart, on fresh connections directly (from an address of
// their own) and through the edge, are all served. Through the edge they
// come in bursts 12 s apart, past the 10 s after which the daemon closes
// the edge's idle connections: each reaches the daemon on a fresh
// connection too.
TEST(FrontDoorHeaderRoomTest, ElevenSlowHeaderSendersKeepNoOperatorOut) {
  auto started = FrontStage::Start({.operator_sign_in = true});
  ASSERT_TRUE(started) << started.error().Message();
  FrontStage& s = **started;
  for (int i = 0; i < 11; ++i) s.TrickleHeaders(FrontStage::ManySlash64s().at(i), 260);
  // Once they hold the room.
  std::this_thread::sleep_for(5s);
  struct Asked {
    std::string request;
    int status;
  };
  auto ask = [&](size_t bytes, size_t segment, bool via_edge) {
    auto a = s.Segmented(via_edge, s.OperatorsRequest(bytes), segment, via_edge ? "" : "127.0.0.3");
    return Asked{fmt::format("{} bytes, {}, {}", bytes, segment ? "in segments" : "whole", a.probe),
                 a.status};
  };
  std::map<std::string, std::map<int, int>> statuses;
  auto next_burst = Clock::now();
  for (auto until = Clock::now() + 25s; Clock::now() < until;) {
    std::vector<std::future<Asked>> asked;
    const bool burst = Clock::now() >= next_burst;
    if (burst) next_burst = Clock::now() + 12s;
    for (size_t bytes : {3 << 10, 6 << 10}) {
      for (size_t segment : {0, 1448}) {
        for (int i = 0; burst && i < 4; ++i) {
          asked.push_back(std::async(std::launch::async, ask, bytes, segment, true));
        }
        asked.push_back(std::async(std::launch::deferred, ask, bytes, segment, false));
      }
    }
    for (auto& f : asked) {
      Asked a = f.get();
      ++statuses[a.request][a.status];
    }
  }
  s.StopAttacks();
  for (const auto& [request, by_status] : statuses) {
    for (auto [status, n] : by_status) EXPECT_EQ(status, 200) << request << ": " << n << " times";
  }
  // The senders wanted more than the room: some of their headers were
  // refused for want of it.
  int refused = 0;
  for (auto [status, n] : s.AttackAnswers()) refused += status == 503 ? n : 0;
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace steerd
