// The restore report a drilled daemon answers: read, and its nesting bounded
// before the manifest inside it is encoded again.
#include "backup/drill/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace steerd::backup::drill {
namespace {

using ::testing::StartsWith;

TEST(DrillReportTest, ReadsTheReportAndRefusesOneNestedPastTheBound) {
  auto ok =
      ParseRestoreReport(R"({"payload":"db.dump","rowsLoaded":{"employee":3},"blobsWritten":2,)"
                         R"("manifest":{"payloads":["db.dump"],"createdAt":"2026-03-01T12:00:00Z",)"
                         R"("retentionYears":10,"tableCounts":{"employee":3},"extra":[[[1]]]}})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->payload, "db.dump");
  EXPECT_EQ(ok->created_at, "2026-03-01T12:00:00Z");
  EXPECT_EQ(ok->manifest.retention_years, 10);
  EXPECT_EQ(ok->rows_loaded.at("employee"), 3);

  // A daemon's data reaches the report's manifest; 200 KB of nesting there
  // must not cost a level of stack each.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& body : {R"({"manifest":{"payloads":["db.dump"],"extra":)" + deep + "}}",
                                  R"({"mismatches":)" + deep + "}", deep}) {
    auto r = ParseRestoreReport(body);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith("the body nests deeper than 128 levels"));
  }
}

}  // namespace
}  // namespace steerd::backup::drill
