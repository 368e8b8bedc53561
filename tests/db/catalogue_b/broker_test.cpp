/*
 * Checks that a broker flow or code, stored under a hash, can be claimed once and only before it
 * expires. A claim stamps consumed_at and returns the whole row; a late, repeated or unknown claim
 * finds no row, and one without a stamp is refused as invalid. The later tests set claims against
 * each other, first two in a given order and then eight threads at once, and expect a single
 * winner. ConsumedAt reads the stamp directly, so a test can also see that a losing claim changed
 * nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/catalogue_b/fixture.h"

namespace steerd::db::catalogue_b {
namespace {

class BrokerStatementsTest : public CatalogueTest {
 protected:
  // The values are positional, ending with expiry and creation time. With the defaults a flow
  // lives from 1000 to 5000, so a claim at 2000 is in time.
  CreateBrokerFlowParams Flow(const std::string& hash, int64_t expires = 5000) {
    return {NewID(),
            hash,
            "microsoft",
            "acme",
            "https://acme.example.org/cb",
            "tenant-state",
            "challenge",
            "verifier",
            "nonce",
            expires,
            1000};
  }
  CreateBrokerCodeParams Code(const std::string& hash, int64_t expires = 5000) {
    return {NewID(),     hash,     "acme",       "https://acme.example.org/cb",
            "challenge", "google", "sub-1",      "a@acme.example.org",
            1,           "Ada",    std::nullopt, "acme.example.org",
            expires,     1000};
  }
  // Table and column names cannot be bound as parameters, so they are joined into the text and
  // callers pass literals; the hash is bound. An empty result means no stamp, or a failed read
  // that has already been reported.
  std::optional<int64_t> ConsumedAt(const std::string& table, const std::string& hash_col,
                                    const std::string& hash) {
    auto row = pool_->QueryRowContext(
        ctx_, "SELECT consumed_at FROM " + table + " WHERE " + hash_col + " = $1", dbx::Args(hash));
    EXPECT_TRUE(row);
    std::optional<int64_t> at;
    if (row) {
      EXPECT_TRUE(row->Get(0, at));
    }
    return at;
  }
};

TEST_F(BrokerStatementsTest, FlowIsClaimedOnceBeforeItsExpiry) {
  auto p = Flow("h-flow", 5000);
  ASSERT_TRUE(q().broker.CreateBrokerFlow(ctx_, p));
  ASSERT_TRUE(q().broker.CreateBrokerFlow(ctx_, Flow("h-expiring", 5000)));

  // At the expiry instant the flow is expired; a millisecond earlier it is not.
  EXPECT_TRUE(q().broker.ConsumeBrokerFlow(ctx_, {"h-expiring", 5000, 5000})
                  .error()
                  .Is(ErrorKind::kNoRows));
  // The refused claim must not leave a stamp behind.
  EXPECT_FALSE(ConsumedAt("broker_flow", "broker_state_hash", "h-expiring").has_value());

  auto claimed = q().broker.ConsumeBrokerFlow(ctx_, {"h-flow", 4999, 4999});
  ASSERT_TRUE(claimed) << claimed.error().Message();
  BrokerFlow want{p.ID,           "h-flow",    "microsoft", "acme",  "https://acme.example.org/cb",
                  "tenant-state", "challenge", "verifier",  "nonce", 5000,
                  4999,           1000};
  EXPECT_EQ(*claimed, want);
  // A second claim fails even before the expiry; an unknown hash fails alike.
  EXPECT_TRUE(
      q().broker.ConsumeBrokerFlow(ctx_, {"h-flow", 2000, 2000}).error().Is(ErrorKind::kNoRows));
  EXPECT_TRUE(
      q().broker.ConsumeBrokerFlow(ctx_, {"h-none", 2000, 2000}).error().Is(ErrorKind::kNoRows));
  // The stamp is still that of the first claim, not the 2000 offered by the second.
  EXPECT_EQ(ConsumedAt("broker_flow", "broker_state_hash", "h-flow"), 4999);

  // Refusals: a stored hash, an unknown provider.
  EXPECT_TRUE(IsUniqueViolation(q().broker.CreateBrokerFlow(ctx_, Flow("h-flow")).error()));
  auto bad = Flow("h-bad");
  bad.Provider = "github";
  EXPECT_EQ(q().broker.CreateBrokerFlow(ctx_, bad).error().SqlState(), "23514");
}

TEST_F(BrokerStatementsTest, CodeIsClaimedOnceBeforeItsExpiry) {
  auto p = Code("h-code", 5000);
  ASSERT_TRUE(q().broker.CreateBrokerCode(ctx_, p));
  // The second value is the stamp to store and the third the time compared with the expiry. They
  // differ here to tell them apart: 4999 passes the limit of 5000, and 3000 is what the row then
  // holds.
  auto claimed = q().broker.ConsumeBrokerCode(ctx_, {"h-code", 3000, 4999});
  ASSERT_TRUE(claimed) << claimed.error().Message();
  BrokerCode want{p.ID,        "h-code", "acme",       "https://acme.example.org/cb",
                  "challenge", "google", "sub-1",      "a@acme.example.org",
                  1,           "Ada",    std::nullopt, "acme.example.org",
                  5000,        3000,     1000};
  EXPECT_EQ(*claimed, want);
  EXPECT_TRUE(
      q().broker.ConsumeBrokerCode(ctx_, {"h-code", 3001, 3001}).error().Is(ErrorKind::kNoRows));

  ASSERT_TRUE(q().broker.CreateBrokerCode(ctx_, Code("h-late", 5000)));
  EXPECT_TRUE(
      q().broker.ConsumeBrokerCode(ctx_, {"h-late", 5000, 5000}).error().Is(ErrorKind::kNoRows));

  EXPECT_TRUE(IsUniqueViolation(q().broker.CreateBrokerCode(ctx_, Code("h-code")).error()));
  auto bad = Code("h-bad");
  bad.EmailVerified = 2;
  EXPECT_EQ(q().broker.CreateBrokerCode(ctx_, bad).error().SqlState(), "23514");
  // The flag is put back to an accepted value so that the provider is the only thing wrong in the
  // next attempt.
  bad.EmailVerified = 0;
  bad.Provider = "apple";
  EXPECT_EQ(q().broker.CreateBrokerCode(ctx_, bad).error().SqlState(), "23514");
}

TEST_F(BrokerStatementsTest, ClaimWithoutAnInstantIsRefusedAndLeavesTheRowClaimable) {
  ASSERT_TRUE(q().broker.CreateBrokerFlow(ctx_, Flow("h-flow")));
  ASSERT_TRUE(q().broker.CreateBrokerCode(ctx_, Code("h-code")));
  // With no stamp to write, a claim could hand out the row and leave it looking unclaimed. It is
  // refused as a validation error, which a caller can tell from the missing row of a lost claim.
  auto flow = q().broker.ConsumeBrokerFlow(ctx_, {"h-flow", std::nullopt, 2000});
  ASSERT_FALSE(flow);
  EXPECT_TRUE(flow.error().Is(ErrorKind::kValidation)) << flow.error().Message();
  auto code = q().broker.ConsumeBrokerCode(ctx_, {"h-code", std::nullopt, 2000});
  ASSERT_FALSE(code);
  EXPECT_TRUE(code.error().Is(ErrorKind::kValidation)) << code.error().Message();
  // Nothing was stamped, so the one real claim still succeeds, once.
  EXPECT_TRUE(q().broker.ConsumeBrokerFlow(ctx_, {"h-flow", 2100, 2100}));
  EXPECT_TRUE(q().broker.ConsumeBrokerCode(ctx_, {"h-code", 2100, 2100}));
  EXPECT_FALSE(q().broker.ConsumeBrokerFlow(ctx_, {"h-flow", 2200, 2200}));
  EXPECT_FALSE(q().broker.ConsumeBrokerCode(ctx_, {"h-code", 2200, 2200}));
}

TEST_F(BrokerStatementsTest, ConcurrentClaimsHaveOneWinner) {
  ASSERT_TRUE(q().broker.CreateBrokerFlow(ctx_, Flow("h-flow")));
  ASSERT_TRUE(q().broker.CreateBrokerCode(ctx_, Code("h-code")));
  // The second claim overwrites this starting error. If it never ran, the text would show up in
  // the message below.
  Result<BrokerFlow> flow_second = Fail("not run");
  RaceAfterHeldWrite(
      [&](Queries& first) {
        EXPECT_TRUE(first.broker.ConsumeBrokerFlow(ctx_, {"h-flow", 2000, 2000}));
      },
      [&](Queries& second) {
        flow_second = second.broker.ConsumeBrokerFlow(ctx_, {"h-flow", 2001, 2001});
      });
  ASSERT_FALSE(flow_second);
  EXPECT_TRUE(flow_second.error().Is(ErrorKind::kNoRows)) << flow_second.error().Message();
  // The winner's 2000 must survive; 2001 would mean that the loser had written over it.
  EXPECT_EQ(ConsumedAt("broker_flow", "broker_state_hash", "h-flow"), 2000);

  Result<BrokerCode> code_second = Fail("not run");
  RaceAfterHeldWrite(
      [&](Queries& first) {
        EXPECT_TRUE(first.broker.ConsumeBrokerCode(ctx_, {"h-code", 2000, 2000}));
      },
      [&](Queries& second) {
        code_second = second.broker.ConsumeBrokerCode(ctx_, {"h-code", 2001, 2001});
      });
  ASSERT_FALSE(code_second);
  EXPECT_TRUE(code_second.error().Is(ErrorKind::kNoRows)) << code_second.error().Message();
  EXPECT_EQ(ConsumedAt("broker_code", "code_hash", "h-code"), 2000);
}

TEST_F(BrokerStatementsTest, ManySimultaneousClaimsHaveOneWinner) {
  ASSERT_TRUE(q().broker.CreateBrokerCode(ctx_, Code("h-code")));
  constexpr int kClaimers = 8;
  // Each thread gets its own connection, opened before any thread starts, so connecting does not
  // spread the claims out in time.
  std::vector<std::unique_ptr<dbx::Conn>> conns;
  for (int i = 0; i < kClaimers; ++i) conns.push_back(Connect());
  std::atomic<int> ready{0}, wins{0}, losses{0};
  std::vector<std::thread> claimers;
  for (int i = 0; i < kClaimers; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    claimers.emplace_back([&, i] {
      Queries qi(*conns[i]);
      // Each thread counts itself in and waits for all eight, so the claims start as close
      // together as possible.
      ready.fetch_add(1);
      while (ready.load() < kClaimers) std::this_thread::yield();
      // The stamps differ, 2000 to 2007, while the time checked is 2000 for all, so expiry plays
      // no part in who wins.
      auto r = qi.broker.ConsumeBrokerCode(ctx_, {"h-code", 2000 + i, 2000});
      if (r) {
        wins.fetch_add(1);
      } else if (r.error().Is(ErrorKind::kNoRows)) {
        // Any other error is counted nowhere, so the losses would fall short of seven and the test
        // would fail.
        losses.fetch_add(1);
      }
    });
  }
  // Joining comes before the counters are read and before the connections the threads use are
  // destroyed.
  for (auto& t : claimers) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(losses.load(), kClaimers - 1);
}

}  // namespace
}  // namespace steerd::db::catalogue_b
