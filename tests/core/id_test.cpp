/*
 * Checks that NewID returns version 7 UUID text that sorts by creation time, and that NowMillis
 * agrees with the system clock.
 */
#include "core/id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace steerd {
namespace {

TEST(IdTest, CanonicalVersion7Layout) {
  // Readings taken on both sides of NewID bound the time stored in the id, which is read back from
  // its first 12 hex digits, skipping the dash at index 8.
  const int64_t before = NowMillis();
  const std::string id = NewID();
  const int64_t after = NowMillis();
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], '7') << id;                                          // version
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant 10xx
  // The first 48 bits are the creation time in milliseconds.
  const int64_t ms = std::stoll(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
}

TEST(IdTest, OrderedAcrossMillisecondsAndUnique) {
  std::string prev = NewID();
  for (int i = 0; i < 3; i++) {
    // Puts the ids in different milliseconds; order within one millisecond is not asserted.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::string next = NewID();
    EXPECT_LT(prev, next);
    prev = next;
  }
  std::set<std::string> seen;
  // Made without a pause, ids can share a millisecond, so the remaining bits must tell them apart.
  for (int i = 0; i < 10000; i++) seen.insert(NewID());
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(IdTest, NowMillisFollowsTheSystemClock) {
  using namespace std::chrono;
  const int64_t sys = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(NowMillis() - sys), 1000);
}

}  // namespace
}  // namespace steerd
