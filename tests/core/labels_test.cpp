/*
 * Checks the reserved labels and the platform host names built from them under a base domain.
 */
#include "core/labels.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace steerd {
namespace {

// Blanks around a label and its case are ignored, but the whole label must match: "profile-sign"
// is reserved and "profile" is not.
TEST(LabelsTest, ReservedLabel) {
  EXPECT_EQ(ReservedLabels().size(), 22u);
  for (std::string_view label : ReservedLabels()) EXPECT_TRUE(ReservedLabel(label)) << label;
  for (const char* label : {"  API ", "Profile-Sign", "\tpre-prod\n", "STAGING"}) {
    EXPECT_TRUE(ReservedLabel(label)) << label;
  }
  for (const char* label : {"", "acme", "api2", "pre prod", "profile", "wwww", "www."}) {
    EXPECT_FALSE(ReservedLabel(label)) << label;
  }
}

TEST(LabelsTest, PlatformHost) {
  EXPECT_EQ(PlatformHost("auth", " Example.COM "), "auth.example.com");
  // The label is taken as given.
  EXPECT_EQ(PlatformHost("Auth ", "example.com"), "Auth .example.com");
  EXPECT_EQ(PlatformHost("", "example.com"), "");
  EXPECT_EQ(PlatformHost("auth", "  "), "");
}

TEST(LabelsTest, PlatformHosts) {
  // The excluded label is trimmed and lowercased before comparison, so "MCP " removes mcp and
  // leaves 21 of the 22 hosts, in sorted order.
  auto hosts = PlatformHosts(" Example.com", {"MCP "});
  ASSERT_EQ(hosts.size(), 21u);
  EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end()));
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "mcp.example.com"), 0);
  EXPECT_EQ(hosts.front(), "admin.example.com");
  EXPECT_EQ(hosts.back(), "www.example.com");
  for (const auto& h : hosts) EXPECT_TRUE(h.ends_with(".example.com")) << h;

  EXPECT_EQ(PlatformHosts("example.com", {}).size(), 22u);
  // A blank domain yields no hosts at all, as PlatformHost yields an empty name.
  EXPECT_TRUE(PlatformHosts(" \t", {}).empty());
}

}  // namespace
}  // namespace steerd
