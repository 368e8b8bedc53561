/*
 * Checks that the names of tenant and hosting kinds parse back to the same kind, and that parsing
 * matches exactly.
 */
#include "core/tenant_kind.h"

#include <gtest/gtest.h>

namespace steerd {
namespace {

TEST(TenantKind, NamesRoundTripAndOtherTextsAreNone) {
  for (TenantKind k : {TenantKind::kTenant, TenantKind::kPreview, TenantKind::kSnapshot}) {
    EXPECT_EQ(ParseTenantKind(Name(k)), k) << Name(k);
  }
  for (HostingKind k : {HostingKind::kHosted, HostingKind::kSelfHost}) {
    EXPECT_EQ(ParseHostingKind(Name(k)), k) << Name(k);
  }
  // Wrong case, a stray blank or an empty text gives nullopt, not the nearest kind.
  for (std::string_view other : {"", "Preview", " snapshot", "self-host", "hosted "}) {
    EXPECT_EQ(ParseTenantKind(other), std::nullopt) << other;
    EXPECT_EQ(ParseHostingKind(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace steerd
