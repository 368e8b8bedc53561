// Who a byte budget serves first: trusted takers, then the untrusted, the
// takes of bodies under way before the others, and within those party by
// party, the party holding least first; a take that waits for room holds
// back only those that would draw on the same room and come after it.
#include "http/budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace steerd::http {
namespace {

using Clock = ByteBudget::Clock;

TEST(ByteBudgetTest, ABodyUnderWayGoesBeforeTheOnesNotBegun) {
  ByteBudget b({.capacity = 100, .kept_for_trusted = 0});
  ASSERT_TRUE(b.TryTake(90, {false, "a"}));
  std::vector<std::string> granted;
  // A new body waits for more than is left.
  ASSERT_TRUE(b.Wait(20, {false, "c"}, [&] { granted.push_back("new"); }));
  // A body under way still takes what is left past it, and once room is
  // short, waits before it; another new one waits behind it.
  EXPECT_TRUE(b.TryTake(5, {false, "b", false, true}));
  EXPECT_FALSE(b.TryTake(5, {false, "d"}));
  ASSERT_TRUE(b.Wait(10, {false, "b", false, true}, [&] { granted.push_back("under way"); }));
  b.Give(15, {false, "a"});
  EXPECT_EQ(granted, (std::vector<std::string>{"under way"}));
  b.Give(20, {false, "a"});
  EXPECT_EQ(granted, (std::vector<std::string>{"under way", "new"}));
}

// A party's own bodies under way come before its bodies not begun even
// while they wait at its bound, or the first takes of its new bodies would
// keep that bound full for ever; other parties' takes go on.
TEST(ByteBudgetTest, APartysBodiesUnderWayComeBeforeItsNewOnes) {
  ByteBudget b({.capacity = 1000, .per_party = 100});
  ASSERT_TRUE(b.TryTake(90, {false, "p", false, true}));
  bool grown = false, begun = false;
  ASSERT_TRUE(b.Wait(50, {false, "p", false, true}, [&] { grown = true; }));
  EXPECT_FALSE(b.TryTake(5, {false, "p"}));
  ASSERT_TRUE(b.Wait(5, {false, "p"}, [&] { begun = true; }));
  EXPECT_TRUE(b.TryTake(5, {false, "q"}));
  b.Give(30, {false, "p"});
  EXPECT_FALSE(grown);
  EXPECT_FALSE(begun) << "the room freed went to a body not begun";
  b.Give(10, {false, "p"});
  EXPECT_TRUE(grown);
  EXPECT_FALSE(begun);
  b.Give(50, {false, "p"});
  EXPECT_TRUE(begun);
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
      {"an anonymous one waiting for the anonymous room, one of its own party",
       {false, "x", true},
       20,
       {false, "x", true},
       false},
      {"an anonymous one waiting for the anonymous room, another anonymous one holding less",
       {false, "x", true},
       20,
       {false, "y", true},
       true},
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
    ByteBudget b({.capacity = 100, .kept_for_trusted = 20, .per_party = 30, .anonymous = 40});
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

// Within a class, the next grant goes to the party holding least, the one
// that waited longest for its turn among equals; a party's backlog keeps a
// newcomer waiting for one grant at most, and a party granted a take waits
// for its next turn behind those that waited meanwhile.
TEST(ByteBudgetTest, PartiesAreServedInTurnTheOneHoldingLeastFirst) {
  ByteBudget b({.capacity = 4});
  std::vector<std::string> granted;
  auto wait = [&](const std::string& party) {
    ASSERT_TRUE(b.Wait(1, {false, party}, [&granted, party] { granted.push_back(party); }));
  };
  ASSERT_TRUE(b.TryTake(2, {false, "a"}));
  ASSERT_TRUE(b.TryTake(2, {false, "x"}));
  for (int i = 0; i < 1000; ++i) wait("a");
  wait("b");
  wait("b");
  wait("c");
  wait("d");
  // b, c and d hold nothing and go first, b having waited longest; then d
  // (nothing) before a and b (one each); then a, holding nothing; then b
  // before a, both holding one, as a was granted since b began to wait.
  for (const char* p : {"x", "x", "a", "a", "c"}) b.Give(1, {false, p});
  EXPECT_EQ(granted, (std::vector<std::string>{"b", "c", "d", "a", "b"}));
  // With the others served, a's backlog takes what comes free, and a
  // newcomer goes before the rest of it.
  granted.clear();
  for (const char* p : {"b", "b", "d"}) b.Give(1, {false, p});
  EXPECT_EQ(granted, (std::vector<std::string>(3, "a")));
  wait("e");
  b.Give(1, {false, "a"});
  EXPECT_EQ(granted.back(), "e");
}

// A party of the untrusted has at most its bound of takes waiting: one past
// it is refused, others' and trusted takes still wait, and once one of its
// own leaves (withdrawn or granted) it may queue another.
TEST(ByteBudgetTest, APartyHasABoundedNumberOfWaiters) {
  ByteBudget b({.capacity = 2, .per_party = 1, .waiters_per_party = 3});
  ASSERT_TRUE(b.TryTake(1, {false, "a"}));
  std::vector<uint64_t> tickets;
  for (int i = 0; i < 3; ++i) {
    auto t = b.Wait(1, {false, "a"}, [] {});
    ASSERT_TRUE(t);
    tickets.push_back(*t);
  }
  bool refused_granted = false;
  EXPECT_FALSE(b.Wait(1, {false, "a"}, [&] { refused_granted = true; }));
  EXPECT_TRUE(b.Wait(5, {false, "b"}, [] {}));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(b.Wait(5, {true, "a"}, [] {}));
  EXPECT_TRUE(b.Cancel(tickets[1]));
  EXPECT_FALSE(b.Cancel(tickets[1]));
  EXPECT_TRUE(b.Wait(1, {false, "a"}, [] {}));
  EXPECT_FALSE(b.Wait(1, {false, "a"}, [] {}));
  EXPECT_FALSE(refused_granted);
}

// What a take, a give, a wait or a cancel costs does not grow with the
// takes waiting: 20,000 waiters of one party beside 20,000 takes and gives
// of others, then every waiter withdrawn, take a moment (walking the
// waiters at each step took tens of seconds).
TEST(ByteBudgetTest, ABacklogCostsTheOthersNothing) {
  constexpr int kWaiters = 20'000;
  ByteBudget b({.capacity = 16,
                .kept_for_trusted = 4,
                .per_party = 2,
                .anonymous = 4,
                .per_anonymous_party = 2});
  const auto begin = Clock::now();
  ASSERT_TRUE(b.TryTake(2, {false, "stranger", true}));
  std::vector<uint64_t> tickets;
  for (int i = 0; i < kWaiters; ++i)
    tickets.push_back(*b.Wait(1, {false, "stranger", true}, [] {}));
  for (int i = 0; i < kWaiters; ++i) {
    const std::string tenant = "tenant-" + std::to_string(i % 50);
    ASSERT_TRUE(b.TryTake(1, {false, tenant}));
    ASSERT_TRUE(b.TryTake(1, {true, "operator"}));
    b.Give(1, {true, "operator"});
    b.Give(1, {false, tenant});
  }
  for (uint64_t t : tickets) ASSERT_TRUE(b.Cancel(t));
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(b.Taken(), 2u);
}

// The budget tells since when the party waiting longest for its turn has
// waited: one under its own bound with no grant since it began; one that
// waits only for what its own party holds is not counted.
TEST(ByteBudgetTest, ItTellsWhoWaitsForItsTurn) {
  ByteBudget b({.capacity = 4, .per_party = 2});
  std::optional<Clock::time_point> since;
  int told = 0;
  b.NoteTurnWaits([&](std::optional<Clock::time_point> s) {
    since = s;
    ++told;
  });
  ASSERT_TRUE(b.TryTake(2, {false, "a"}));
  ASSERT_TRUE(b.Wait(1, {false, "a"}, [] {}));
  EXPECT_FALSE(since) << "a waits only for what it holds";
  ASSERT_TRUE(b.TryTake(2, {false, "b"}));
  const auto before = Clock::now();
  ASSERT_TRUE(b.Wait(1, {false, "c"}, [] {}));
  ASSERT_TRUE(since);
  EXPECT_GE(*since, before);
  // Granted: nobody under its bound waits any longer; nor once the one
  // waiting so gives up.
  b.Give(1, {false, "b"});
  EXPECT_FALSE(since);
  auto d = b.Wait(1, {false, "d"}, [] {});
  ASSERT_TRUE(d);
  EXPECT_TRUE(since);
  ASSERT_TRUE(b.Cancel(*d));
  EXPECT_FALSE(since);
  EXPECT_EQ(told, 5) << "told once per change";
}

}  // namespace
}  // namespace steerd::http
