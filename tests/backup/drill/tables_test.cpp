// The fixed tables keep the shape the comparison engine relies on: order,
// roots and their dependents, paging, binary rows and volatile members.
#include "backup/drill/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace steerd::backup::drill {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The match is on the whole path, placeholder included, so "/v1/contacts" never finds
// "/v1/contacts/{id}"; a path that is not in the table gives null. The pointer is used after the
// loop ends, so Endpoints() has to refer to storage that outlives the call.
const Endpoint* Find(std::string_view path) {
  for (const auto& ep : Endpoints())
    if (ep.path == path) return &ep;
  return nullptr;
}

TEST(DrillTablesTest, EndpointTableKeepsItsInvariants) {
  const auto eps = Endpoints();
  // Stops the test at once when the table grows or shrinks. The tallies below split the same
  // number: 40 roots and 43 dependents make 83, so a new endpoint moves at least two of these
  // figures.
  ASSERT_EQ(eps.size(), 83u);
  int roots = 0, paged = 0, binary_roots = 0, binary_deps = 0, computed = 0, expiring = 0;
  for (size_t i = 0; i < eps.size(); i++) {
    const Endpoint& ep = eps[i];
    SCOPED_TRACE(ep.path);
    if (i > 0) {
      EXPECT_LT(eps[i - 1].path, ep.path) << "sorted by path, no repeats";
    }
    if (ep.IsRoot()) {
      roots++;
      EXPECT_EQ(ep.path.find('{'), std::string::npos);
      if (ep.binary) binary_roots++;
    } else {
      // For "/v1/contacts/{id}/photo" this gives 12, and the first 12 characters, "/v1/contacts",
      // must be the id_source. The search for a second placeholder starts at 14, just past the
      // opening brace, so it cannot find the first one again.
      const size_t at = ep.path.find("/{id}");
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(ep.path.find("{id}", at + 2), std::string::npos) << "placeholder once";
      EXPECT_EQ(ep.id_source, ep.path.substr(0, at));
      // A dependent gets its ids from the items of its source's list, so the source must itself
      // need no id, name its item list and have keyed items.
      const Endpoint* source = Find(ep.id_source);
      ASSERT_NE(source, nullptr);
      EXPECT_TRUE(source->IsRoot());
      EXPECT_FALSE(source->items_field.empty());
      EXPECT_TRUE(source->has_id);
      EXPECT_FALSE(ep.paged) << "only roots are paged";
      if (ep.binary) binary_deps++;
    }
    if (ep.paged) paged++;
    // Whole vectors are compared, order included: "token" before "expiresAt" would match neither
    // branch and fail as an unexpected set.
    if (ep.volatile_members == std::vector<std::string>{"computedAt"}) {
      computed++;
    } else if (ep.volatile_members == std::vector<std::string>{"expiresAt", "token"}) {
      expiring++;
    } else {
      EXPECT_THAT(ep.volatile_members, IsEmpty());
    }
  }
  EXPECT_EQ(roots, 40);
  EXPECT_EQ(eps.size() - roots, 43u);
  EXPECT_EQ(paged, 22);
  EXPECT_EQ(binary_roots, 2);
  EXPECT_EQ(binary_deps, 12);
  EXPECT_EQ(computed, 6);
  EXPECT_EQ(expiring, 5);
}

TEST(DrillTablesTest, ShapesTheEngineDependsOn) {
  for (const char* lookup : {"/v1/lookups/activities", "/v1/lookups/project-statuses",
                             "/v1/lookups/protocol-categories", "/v1/lookups/trades"}) {
    const Endpoint* ep = Find(lookup);
    ASSERT_NE(ep, nullptr) << lookup;
    // "." stands for an answer that is itself the list, with no object around it.
    EXPECT_EQ(ep->items_field, ".");
    EXPECT_TRUE(ep->has_id);
  }
  const Endpoint* periods = Find("/v1/flextime/periods");
  ASSERT_NE(periods, nullptr);
  EXPECT_TRUE(periods->paged);
  EXPECT_FALSE(periods->has_id) << "paged but not keyed: never found full";
}

TEST(DrillTablesTest, TableMapExcusesByResourceAndPath) {
  EXPECT_EQ(MappedTables().size(), 76u);
  // The order is pinned here and left open for "address" below. An entry may be a full path or a
  // resource name.
  EXPECT_THAT(ExcusedBy("setting"), ElementsAre("/v1/org/settings", "/v1/org/config",
                                                "/v1/org/catalog", "/v1/mail/config", "org_logos"));
  EXPECT_THAT(ExcusedBy("address"),
              UnorderedElementsAre("contacts", "companies", "parties", "projects", "contact_sync"));
  EXPECT_THAT(ExcusedBy("no_such_table"), IsEmpty());
  EXPECT_THAT(ExcusedBy(""), IsEmpty());
  // org_logos is the resource of /v1/org/logo, so a settings change reaches it.
  ASSERT_NE(Find("/v1/org/logo"), nullptr);
  EXPECT_EQ(Find("/v1/org/logo")->resource, "org_logos");
}

TEST(DrillTablesTest, SkipTableNeverOverlapsTheComparedPaths) {
  const auto skipped = SkippedPaths();
  EXPECT_EQ(skipped.size(), 103u);
  std::set<std::string_view> paths;
  std::map<std::string_view, int> reasons;
  for (const auto& s : skipped) {
    // insert reports false in second for a path already in the set, which is how a repeated row
    // shows.
    EXPECT_TRUE(paths.insert(s.path).second) << "repeated " << s.path;
    EXPECT_EQ(Find(s.path), nullptr) << s.path << " is both compared and skipped";
    reasons[s.reason]++;
  }
  // Checked before the lookups below, because operator[] adds a missing key with a count of 0. A
  // reason worded in a new way shows up here as a fifteenth.
  EXPECT_EQ(reasons.size(), 14u);
  EXPECT_EQ(reasons["no GET operation"], 64);
  EXPECT_EQ(reasons["no id source collection"], 16);
}

}  // namespace
}  // namespace steerd::backup::drill
