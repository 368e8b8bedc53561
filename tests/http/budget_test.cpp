// Who a byte budget serves first: trusted takers, then the untrusted in
// order, where a take that waits for room holds back only those that would
// draw on the same room.
#include "http/budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace steerd::http {
namespace {

TEST(ByteBudgetTest, ABodyUnderWayGoesBeforeTheOnesThatCameAfterIt) {
  ByteBudget b({.capacity = 100, .kept_for_trusted = 0});
  ASSERT_TRUE(b.TryTake(90, {false, "a", false, 1}));
  std::vector<std::string> granted;
  // A newer body waits for more than is left.
  b.Wait(20, {false, "c", false, 5}, [&] { granted.push_back("newer"); });
  // An older one still takes what is left past it, and once room is short,
  // waits before it.
  EXPECT_TRUE(b.TryTake(5, {false, "b", false, 3}));
  EXPECT_FALSE(b.TryTake(5, {false, "d", false, 7}));
  b.Wait(10, {false, "b", false, 3}, [&] { granted.push_back("older"); });
  b.Give(15, {false, "a"});
  EXPECT_EQ(granted, (std::vector<std::string>{"older"}));
  b.Give(20, {false, "a"});
  EXPECT_EQ(granted, (std::vector<std::string>{"older", "newer"}));
}

TEST(ByteBudgetTest, WaitersHoldBackOnlyWhoDrawsOnTheirRoom) {
  struct Case {
    const char* name;
    Taker waiter;  // waits for `wants` once the setting below is taken
    uint64_t wants;
    Taker other;  // then tries to take 10
    bool taken;
  } cases[] = {
      {"an anonymous one waiting for the anonymous room, a tenant",
       {false, "x", true},
       20,
       {false, "tenant", false},
       true},
      {"an anonymous one waiting for the anonymous room, another anonymous one",
       {false, "x", true},
       20,
       {false, "y", true},
       false},
      {"one at its own party's bound, another party",
       {false, "full", false},
       6,
       {false, "other", false},
       true},
      {"a tenant waiting for the tenants' room, another tenant",
       {false, "z", false},
       30,
       {false, "other", false},
       false},
      {"a tenant waiting for the tenants' room, an anonymous one",
       {false, "z", false},
       30,
       {false, "other", true},
       true},
      {"one waiting past the whole budget, anyone untrusted",
       {false, "z", false},
       50,
       {false, "other", true},
       false},
      {"one waiting for the tenants' room, an operator", {false, "z", false}, 30, {true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBudget b({.capacity = 100,
                  .kept_for_trusted = 20,
                  .per_party = 30,
                  .anonymous = 40,
                  .per_anonymous_party = 40});
    // Of the whole budget 45 are left, of the tenants' room (40) 10, of the
    // anonymous one (40) 15, and "full" is 5 short of its bound.
    ASSERT_TRUE(b.TryTake(25, {false, "x", true}));
    ASSERT_TRUE(b.TryTake(25, {false, "full", false}));
    ASSERT_TRUE(b.TryTake(5, {false, "y2", false}));
    bool waiter_granted = false;
    b.Wait(c.wants, c.waiter, [&] { waiter_granted = true; });
    ASSERT_FALSE(waiter_granted);
    EXPECT_EQ(b.TryTake(10, c.other), c.taken);
  }
}

// The untrusted room is divided: what tenants hold together never takes the
// anonymous takers' room, nor the reverse; operators take from either.
TEST(ByteBudgetTest, TheAnonymousRoomIsApartFromTheTenants) {
  ByteBudget b({.capacity = 100, .kept_for_trusted = 20, .anonymous = 30});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(b.TryTake(10, {false, "tenant-" + std::to_string(i)}));
  EXPECT_FALSE(b.TryTake(1, {false, "tenant-5"}));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(b.TryTake(10, {false, "sender-" + std::to_string(i), true}));
  EXPECT_FALSE(b.TryTake(1, {false, "sender-3", true}));
  EXPECT_TRUE(b.TryTake(20, {true}));
  EXPECT_FALSE(b.TryTake(1, {true}));
}

// Bytes held already count at once past every bound, and hold back others
// until they go back.
TEST(ByteBudgetTest, BytesHeldAlreadyCountPastTheBounds) {
  ByteBudget b({.capacity = 100, .per_party = 10, .anonymous = 20, .per_anonymous_party = 10});
  ASSERT_TRUE(b.TryTake(10, {false, "x", true}));
  b.TakeHeld(15, {false, "x", true});
  EXPECT_EQ(b.Taken(), 25u);
  EXPECT_FALSE(b.TryTake(1, {false, "y", true}));
  bool granted = false;
  b.Wait(5, {false, "y", true}, [&] { granted = true; });
  b.Give(15, {false, "x", true});
  EXPECT_TRUE(granted);
}

}  // namespace
}  // namespace steerd::http
