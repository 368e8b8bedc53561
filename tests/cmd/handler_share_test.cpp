// What one tenant may hold of the daemon's handlers through the front door,
// behind the edge the daemon configures, with operators signed in: however
// it frames its long operations (no body, a declared byte, an empty chunked
// body, a body that trickles) and however slowly it reads its downloads, it
// holds its own part, and operators' archives, reseeds, deletions and
// listings, and another tenant's self-service calls, are served as ever.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/front_stage.h"
#include "tenant/work_lock.h"

namespace steerd {
namespace {

using testing::FrontStage;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What an operator's request, or another tenant's, may take.
constexpr double kServedWithinMs = 20'000;

class HandlerShareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto stage =
        FrontStage::Start({.operator_sign_in = true, .destructive = true, .backups = true});
    ASSERT_TRUE(stage) << stage.error().Message();
    stage_ = std::move(*stage).release();
  }
  static void TearDownTestSuite() { delete stage_; }
  void SetUp() override { ASSERT_NE(stage_, nullptr); }

  // Everyone else's requests while the tenant holds what it may, three
  // rounds of them: operators' long operations and listing, and another
  // tenant's listing of its backups and version report, through the edge
  // and directly.
  static void ExpectEveryoneElseServed() {
    const std::string other = "X-Vyr-Control-Token: " + stage_->OtherTenantTokens().at(0);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      auto answers = stage_->OperatorsLongOperations("r" + std::to_string(round) + Tag());
      for (bool via_edge : {true, false}) {
        answers.push_back(stage_->Call(via_edge, "GET", "/v1/tenants", {}, true, 30s));
        answers.push_back(stage_->Call(via_edge, "GET", "/v1/self/backups", {other}, false, 30s));
      }
      for (const auto& a : answers) {
        EXPECT_TRUE(a.status == 200 || a.status == 202) << a.probe << " answered " << a.status;
        EXPECT_LT(a.ms, kServedWithinMs) << a.probe;
      }
    }
  }

  // Names the operators' tenants apart from one test to the next.
  static std::string Tag() {
    static int n = 0;
    return std::string(1, static_cast<char>('a' + n++ % 26));
  }

  static FrontStage* stage_;
};

FrontStage* HandlerShareTest::stage_ = nullptr;

// The tenant deletes its own copy, whose work lock a pass holds (the test
// here), from more connections than there are handlers, each framing its
// request one of four ways through the edge and directly: it holds one
// long operation and its places and is refused the rest at once, and
// everyone else is served.
TEST_F(HandlerShareTest, ATenantsLongOperationsHoldItsPartHoweverFramed) {
  auto copy = stage_->CopyHeldByAPass("acme-framed");
  ASSERT_TRUE(copy) << copy.error().Message();

  const auto& framings = FrontStage::BodyFramings();
  const std::string head = "DELETE /v1/self/snapshot-instances/" + copy->id +
                           " HTTP/1.1\r\nHost: " + FrontStage::ControlHost() +
                           "\r\nX-Vyr-Control-Token: " + stage_->control_token() + "\r\n";
  std::atomic<int> next{0};
  std::mutex mu;
  // By framing and road: the answers by status, and the slowest refusal.
  std::map<std::string, std::map<int, int>> by_probe;
  std::map<std::string, double> slowest_refusal;
  FrontStage::Repeating tenant(28, [&] {
    const int i = next++;
    auto a = stage_->Framed(i / framings.size() % 2 == 0, head, framings[i % framings.size()]);
    std::lock_guard lock(mu);
    ++by_probe[a.probe][a.status];
    if (a.status == 503) slowest_refusal[a.probe] = std::max(slowest_refusal[a.probe], a.ms);
    return a;
  });
  std::this_thread::sleep_for(3s);
  ExpectEveryoneElseServed();
  tenant.Stop();
  copy->hold.Release();

  // Refused at once past its bound whatever the framing, every request
  // answered; the edge passes on a refusal of a body still under way
  // only once that body has come (eight bytes, a second each).
  ASSERT_EQ(by_probe.size(), 2 * framings.size());
  for (auto& [probe, statuses] : by_probe) {
    std::string seen;
    for (auto [status, n] : statuses) seen += fmt::format(" {}: {}", status, n);
    EXPECT_GT(statuses[503], 0) << probe << seen;
    EXPECT_EQ(statuses[0] + statuses[-1], 0) << probe << seen;
    const bool awaits_body = probe == "a body that trickles (edge)";
    EXPECT_LT(slowest_refusal[probe], awaits_body ? 12'000 : 2'000) << probe;
  }
}

// Sixteen readers of one tenant's 30 MiB archive, half through the edge,
// each taking about 32 KiB a second: a small number hold handlers and are
// served at that pace, the rest are refused at once, and everyone else is
// served. A reader slower than the floor (a few bytes every three seconds)
// is let go well before a minute, its handler and stream given back.
TEST_F(HandlerShareTest, SlowReadersOfATenantsDownloadHoldItsPart) {
  auto archive = stage_->PushedArchive("dl", 30 << 20);
  ASSERT_TRUE(archive) << archive.error().Message() << stage_->Log();
  const std::string request = "GET /v1/self/backups/" + archive->backup +
                              "/archive HTTP/1.1\r\nHost: " + FrontStage::ControlHost() +
                              "\r\nX-Vyr-Control-Token: " + archive->token + "\r\n\r\n";
  std::vector<std::unique_ptr<FrontStage::Reader>> readers;
  for (int i = 0; i < 16; ++i) {
    readers.push_back(std::make_unique<FrontStage::Reader>(*stage_, i % 2 == 0, request, 32 << 10));
  }
  std::this_thread::sleep_for(3s);
  ExpectEveryoneElseServed();
  std::map<int, int> statuses;
  for (auto& r : readers) {
    ++statuses[r->status()];
    EXPECT_FALSE(r->ended()) << "a reader at 32 KiB/s was cut";
  }
  EXPECT_EQ(statuses[200], 2);
  EXPECT_EQ(statuses[503], 14);
  readers.clear();

  // Two readers far below the floor take the tenant's part once the
  // others gave it back, and hold it until they are let go; then a reader
  // of the tenant's is served again.
  std::vector<std::unique_ptr<FrontStage::Reader>> trickling;
  for (bool via_edge : {true, false}) {
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
      auto r = std::make_unique<FrontStage::Reader>(*stage_, via_edge, request, 0);
      while (r->status() == 0 && !r->ended()) std::this_thread::sleep_for(50ms);
      if (r->status() == 200) {
        trickling.push_back(std::move(r));
        break;
      }
      std::this_thread::sleep_for(500ms);
    }
  }
  ASSERT_EQ(trickling.size(), 2u);
  const auto begin = Clock::now();
  int status = 0;
  while (status != 200 && Clock::now() - begin < 90s) {
    std::this_thread::sleep_for(1s);
    auto link = stage_->Open(false);
    if (link->Ok() && link->Send(request)) status = link->Status(10'000);
  }
  EXPECT_EQ(status, 200);
  EXPECT_LT(Clock::now() - begin, 45s);
}

}  // namespace
}  // namespace steerd
