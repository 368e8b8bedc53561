// Paging of the audit listing and how a row is shown.

#include "audit/audit.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace steerd::audit {
namespace {

// Checks how list parameters become a query with a bounded page, and how a stored row becomes the
// API entry and its JSON. Both tests call the mapping functions directly.
TEST(AuditListing, PagingRules) {
  // A missing, zero or negative limit becomes 50 and a larger one is cut to 500, so 501 gives 500.
  // A negative offset becomes 0.
  struct Case {
    std::optional<int32_t> limit, offset;
    int32_t want_limit, want_offset;
  } cases[] = {
      {std::nullopt, std::nullopt, 50, 0},
      {0, -3, 50, 0},
      {-1, 0, 50, 0},
      {501, 7, 500, 7},
      {500, 1, 500, 1},
      {1, std::nullopt, 1, 0},
  };
  for (const auto& c : cases) {
    AuditQuery q = AuditQueryOf({c.limit, c.offset, std::nullopt, std::nullopt});
    EXPECT_EQ(q.limit, c.want_limit);
    EXPECT_EQ(q.offset, c.want_offset);
  }
  AuditQuery q = AuditQueryOf({std::nullopt, std::nullopt, "tenant", ""});
  EXPECT_EQ(q.target_type, "tenant");
  EXPECT_FALSE(q.target_id);
}

TEST(AuditListing, MapAudit) {
  api::AuditEntry e = MapAudit(
      {"not-a-uuid", "alice", "tenant.create", "tenant", "t1", std::nullopt, 1'700'000'000'123});
  EXPECT_TRUE(e.id.IsZero());
  EXPECT_FALSE(e.payload);
  // The row holds milliseconds: 1'700'000'000 seconds is 22:13:20 UTC, and the remaining 123
  // become the fraction.
  EXPECT_EQ(api::FormatInstant(e.created_at).value(), "2023-11-14T22:13:20.123Z");
  auto json = api::EncodeRecord(api::AuditList{{e}});
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("payload":null)"), std::string::npos) << *json;
}

}  // namespace
}  // namespace steerd::audit
