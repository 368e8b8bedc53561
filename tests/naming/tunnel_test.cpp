/*
 * Checks that a tunnel address is picked as the lowest free number from 1 to 254 behind a given
 * prefix, and that a full network is an error.
 */
#include "naming/tunnel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace steerd::naming {
namespace {

// Both ends are included, so Range(prefix, 1, 253) gives 253 addresses.
std::vector<std::string> Range(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int n = from; n <= to; ++n) out.push_back(prefix + std::to_string(n));
  return out;
}

TEST(AllocateTunnelIP, TakesTheLowestFreeAddress) {
  struct Case {
    const char* name;
    std::vector<std::string> used;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"nothing used", {}, "10.79.0.1"},
      {"trimmed and empty entries", {"10.79.0.1", "  10.79.0.2\t", ""}, "10.79.0.3"},
      {"gap below a used address", {"10.79.0.1", "10.79.0.3"}, "10.79.0.2"},
      {"addresses outside the prefix change nothing", {"10.79.1.1", "10.79.0.10"}, "10.79.0.1"},
      {"a longer number is no prefix match", {"10.79.0.11", "10.79.0.111"}, "10.79.0.1"},
  };
  for (const auto& c : cases) {
    auto got = AllocateTunnelIP("10.79.0.", c.used);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(AllocateTunnelIP, LastFreeAddressIs254) {
  // With 1 to 253 taken, 254 is the one number left; 255 is never offered, as the next test shows.
  auto got = AllocateTunnelIP("10.79.1.", Range("10.79.1.", 1, 253));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "10.79.1.254");
}

TEST(AllocateTunnelIP, FullNetworkFails) {
  auto got = AllocateTunnelIP("10.79.0.", Range("10.79.0.", 1, 254));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no free address left in 10.79.0.0/24");
}

}  // namespace
}  // namespace steerd::naming
