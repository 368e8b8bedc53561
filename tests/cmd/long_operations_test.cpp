// Long operations through the front door, behind the edge the daemon
// configures, with operators signed in: neither a tenant holding every long
// operation it may nor strangers without a credential, asking while the
// handlers' share is busy, keep an operator's archive, reseed or deletion
// waiting past its bound or refused.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/front_stage.h"
#include "support/tenant/rows.h"
#include "tenant/work_lock.h"

namespace steerd {
namespace {

using testing::FrontStage;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What an operator's long operation may take, waiting its turn included.
constexpr double kOperatorBoundMs = 20'000;

class LongOperationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto stage = FrontStage::Start({.operator_sign_in = true, .destructive = true});
    ASSERT_TRUE(stage) << stage.error().Message();
    stage_ = std::move(*stage).release();
  }
  static void TearDownTestSuite() { delete stage_; }
  void SetUp() override { ASSERT_NE(stage_, nullptr); }

  // A tenant row of the kind, for an operator to work on.
  static std::string Tenant(const std::string& slug, const std::string& kind = "tenant") {
    auto id = testrows::Tenant(stage_->pool(), slug, kind);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : "";
  }

  // The tenant's work lock, held by the test as a pass would hold it.
  static std::optional<tenant::TenantWorkHold> Hold(const std::string& tenant_id) {
    auto held = tenant::TenantWorkHold::Take(stage_->pool(), Context::Background(), tenant_id);
    EXPECT_TRUE(held) << held.error().Message();
    if (!held) return std::nullopt;
    return std::move(*held);
  }

  static void ExpectServed(const std::vector<FrontStage::Answer>& answers) {
    for (const auto& a : answers) {
      EXPECT_TRUE(a.status == 200 || a.status == 202) << a.probe << " answered " << a.status;
      EXPECT_LT(a.ms, kOperatorBoundMs) << a.probe;
    }
  }

  static FrontStage* stage_;
};

FrontStage* LongOperationsTest::stage_ = nullptr;

// The tenant deletes its own copy, whose work lock a pass holds (the test
// here), from more connections than there are long operations in all: it
// holds what one tenant may and is refused the rest at once, while every
// operator's archive, reseed and deletion is served in time.
TEST_F(LongOperationsTest, ATenantHoldingAllItMayKeepsNoOperatorWaiting) {
  auto copy = stage_->CopyHeldByAPass("acme-copy");
  ASSERT_TRUE(copy) << copy.error().Message();

  const std::string target = "/v1/self/snapshot-instances/" + copy->id;
  const std::string token = "X-Vyr-Control-Token: " + stage_->control_token();
  FrontStage::Repeating tenant(
      28, [&] { return stage_->Call(true, "DELETE", target, {token}, false, 60s); });
  std::this_thread::sleep_for(3s);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ExpectServed(stage_->OperatorsLongOperations("t" + std::to_string(round)));
  }
  tenant.Stop();
  auto answers = tenant.ByStatus();
  // Refused at once past its bound; its others waited for the lock.
  EXPECT_GT(answers[503], 0);
  EXPECT_LT(tenant.SlowestRefusalMs(), 2000);
  EXPECT_EQ(answers[0], 0);
}

// While operators' own long operations hold the handlers' share (each
// waiting for a tenant the test holds), strangers without a credential ask
// for long operations from more connections than there are places to wait:
// each is refused (401) at once, and operators' archive, reseed and
// deletion wait their turn and are served once the share comes free.
TEST_F(LongOperationsTest, StrangersWithoutCredentialsTakeNoPlace) {
  const std::string busy = Tenant("busy");
  auto held = Hold(busy);
  ASSERT_TRUE(held);
  std::vector<std::future<FrontStage::Answer>> blocked;
  for (int i = 0; i < 4; ++i) {
    blocked.push_back(std::async(std::launch::async, [&] {
      return stage_->Call(true, "POST", "/v1/tenants/" + busy + "/archive", {}, true, 90s);
    }));
  }
  std::this_thread::sleep_for(2s);
  const std::string target = "/v1/tenants/" + busy + "/deployment?confirmSlug=busy";
  FrontStage::Repeating strangers(
      24, [&] { return stage_->Call(true, "DELETE", target, {}, false, 60s); });
  std::this_thread::sleep_for(2s);

  auto work = std::async(std::launch::async, [] { return stage_->OperatorsLongOperations("s"); });
  // The operators' blocked archives end a few seconds on.
  std::this_thread::sleep_for(3s);
  held.reset();
  ExpectServed(work.get());
  strangers.Stop();
  for (auto& b : blocked) b.get();

  auto answers = strangers.ByStatus();
  EXPECT_GT(answers[401], 0);
  EXPECT_EQ(answers[401], [&] {
    int all = 0;
    for (auto [status, n] : answers) all += n;
    return all;
  }()) << "strangers answered other than 401";
  EXPECT_LT(strangers.SlowestRefusalMs(), 2000);
}

}  // namespace
}  // namespace steerd
