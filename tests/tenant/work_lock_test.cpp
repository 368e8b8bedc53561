// The tenant work lock on a real server: it never sits on a connection of
// the pool its holders work through, a holder hears of a lock lost with its
// connection, and a party kept waiting can be told who holds the lock.

#include "tenant/work_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/id.h"
#include "support/pg/database_test.h"
#include "support/tenant/work_lock.h"

namespace steerd::tenant {
namespace {

using namespace std::chrono_literals;

class WorkLockTest : public testpg::DatabaseTest<> {
 protected:
  // A pool of one connection: any lock that took it would leave its holder
  // no connection for its own statements.
  std::shared_ptr<dbx::Pool> OneConnection() {
    auto pool = dbx::Pool::Create(db_->DSN(), dbx::PoolConfig{1, 1, 1min, 30min});
    EXPECT_TRUE(pool) << pool.error().Message();
    return pool ? *pool : nullptr;
  }
};

TEST_F(WorkLockTest, HoldsNeverTakeThePoolsConnections) {
  auto pool = OneConnection();
  ASSERT_NE(pool, nullptr);
  std::vector<TenantWorkHold> holds;
  for (int i = 0; i < 12; ++i) {
    auto hold = TenantWorkHold::Take(*pool, Context::WithTimeout(ctx_, 5s), NewID(), "a test");
    ASSERT_TRUE(hold) << i << ": " << hold.error().Message();
    holds.push_back(std::move(*hold));
  }
  // Every holder can still work through the pool's one connection.
  EXPECT_TRUE(pool->ExecContext(Context::WithTimeout(ctx_, 2s), "SELECT 1"));
  EXPECT_EQ(pool->Stats().open, 1);

  // Waiting for a held lock takes no connection of the pool either.
  const std::string id = NewID();
  auto first = TenantWorkHold::Take(*pool, ctx_, id);
  ASSERT_TRUE(first) << first.error().Message();
  std::thread waiter([&] {
    auto second = TenantWorkHold::Take(*pool, ctx_, id);
    EXPECT_TRUE(second) << second.error().Message();
  });
  EXPECT_TRUE(testwork::SomeoneAwaitsALock(*pool, ctx_));
  first->Release();
  waiter.join();
}

TEST_F(WorkLockTest, AHolderHearsOfALockLostWithItsConnection) {
  const std::string id = NewID();
  auto hold = TenantWorkHold::Take(*pool_, ctx_, id, "a deletion");
  ASSERT_TRUE(hold) << hold.error().Message();
  EXPECT_TRUE(hold->Check(ctx_));

  ASSERT_EQ(testwork::EndHolder(*pool_, ctx_, id), 1);
  // The lock is another party's to take at once...
  auto other = TenantWorkHold::TryTake(*pool_, ctx_, id);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_TRUE(other->has_value());
  // ...and the first holder is told before it does anything more.
  auto lost = hold->Check(ctx_);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().Message().find("the work lock on tenant " + id + " was lost"),
            std::string::npos)
      << lost.error().Message();
  EXPECT_FALSE(hold->Check(ctx_));
  // Giving up a lost hold leaves the new holder's lock alone.
  hold->Release();
  EXPECT_TRUE((*other)->Check(ctx_));
}

TEST_F(WorkLockTest, AWaiterCanBeToldWhoHoldsTheLock) {
  const std::string id = NewID();
  EXPECT_EQ(TenantWorkHold::WhoHolds(*pool_, id), "");
  for (std::string_view holder : {std::string_view("a deletion"), kPassHolder}) {
    std::optional<TenantWorkHold> hold;
    if (holder == kPassHolder) {
      auto taken = TenantWorkHold::TryTake(*pool_, ctx_, id);
      ASSERT_TRUE(taken && *taken);
      hold = std::move(**taken);
    } else {
      auto taken = TenantWorkHold::Take(*pool_, ctx_, id, holder);
      ASSERT_TRUE(taken);
      hold = std::move(*taken);
    }
    EXPECT_EQ(TenantWorkHold::WhoHolds(*pool_, id), holder);
    // Another tenant's lock says nothing of this one.
    EXPECT_EQ(TenantWorkHold::WhoHolds(*pool_, NewID()), "");
    auto refused = TenantWorkHold::Take(*pool_, Context::WithTimeout(ctx_, 2s), id);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrorKind::kConflict)) << refused.error().Message();
  }
  EXPECT_EQ(TenantWorkHold::WhoHolds(*pool_, id), "");
}

}  // namespace
}  // namespace steerd::tenant
