/*
 * Pins down which moves CheckTransition lets a tenant make between its states, and how roles rank
 * against each other. The move test walks every pair of the five states against a table of allowed
 * ones, so a pair left out of the table must be refused. A refusal carries a kind as well as a
 * text: an unknown target is a validation failure, a known target that cannot be reached is a
 * conflict. The role test ties Allows to the order given by Rank, with unknown roles at rank 0.
 */
#include "core/tenant_state.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "core/role.h"

namespace steerd {
namespace {

TEST(TenantStateTest, EveryMoveBetweenKnownStates) {
  const std::string_view states[] = {kStateProvisioning, kStateActive, kStateSuspended,
                                     kStateArchived, kStateFailed};
  // Twelve of the 25 pairs. Each state may move to failed, and only failed may move to itself.
  // Archived has no other way out, so getting back to active takes archived, failed, provisioning,
  // active.
  const std::set<std::pair<std::string_view, std::string_view>> allowed = {
      {"provisioning", "active"}, {"active", "suspended"},    {"active", "archived"},
      {"suspended", "active"},    {"suspended", "archived"},  {"failed", "provisioning"},
      {"failed", "archived"},     {"provisioning", "failed"}, {"active", "failed"},
      {"suspended", "failed"},    {"archived", "failed"},     {"failed", "failed"},
  };
  for (auto from : states) {
    for (auto to : states) {
      Status got = CheckTransition(TenantState(from), TenantState(to));
      if (allowed.contains({from, to})) {
        EXPECT_TRUE(got.has_value()) << from << " -> " << to;
        continue;
      }
      ASSERT_FALSE(got.has_value()) << from << " -> " << to;
      EXPECT_TRUE(got.error().Is(ErrorKind::kConflict));
      EXPECT_EQ(got.error().Message(), "conflict: cannot move tenant from " + std::string(from) +
                                           " to " + std::string(to));
    }
  }
}

TEST(TenantStateTest, UnknownStates) {
  // An unknown target is the request's fault, whatever the current state.
  for (std::string_view from : {"active", "bogus", ""}) {
    // The capital and the newline both make this text unknown; the message shows the newline
    // escaped, which keeps the error on one line.
    Status got = CheckTransition(TenantState(from), TenantState("Active\n"));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrorKind::kValidation));
    EXPECT_EQ(got.error().Message(), "validation failed: unknown tenant state \"Active\\n\"");
  }
  // An unknown current state refuses every move, "failed" included.
  for (std::string_view to : {"active", "failed"}) {
    Status got = CheckTransition(TenantState("deleted"), TenantState(to));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrorKind::kConflict));
    EXPECT_EQ(got.error().Message(),
              "conflict: cannot move tenant from deleted to " + std::string(to));
  }
  // The kind survives wrapping by the services.
  Status wrapped = CheckTransition(TenantState("archived"), TenantState("active"));
  EXPECT_TRUE(wrapped.error().Wrap("transition tenant").Is(ErrorKind::kConflict));
}

TEST(RoleTest, RanksAndAllows) {
  EXPECT_EQ(Role(kRoleViewer).Rank(), 1);
  EXPECT_EQ(Role(kRoleOperator).Rank(), 2);
  EXPECT_EQ(Role(kRoleAdmin).Rank(), 3);
  EXPECT_EQ(Role("Admin").Rank(), 0);
  EXPECT_EQ(Role().Rank(), 0);

  const std::string_view known[] = {kRoleViewer, kRoleOperator, kRoleAdmin};
  for (size_t have = 0; have < 3; have++) {
    for (size_t need = 0; need < 3; need++) {
      // The roles stand in rising rank, so indexes compare as ranks do: operator (1) allows viewer
      // (0) and operator, but not admin (2).
      EXPECT_EQ(Role(known[have]).Allows(Role(known[need])), have >= need)
          << known[have] << " for " << known[need];
    }
    // A needed role nobody knows is refused to every role.
    EXPECT_FALSE(Role(known[have]).Allows(Role("superuser")));
    // Comparing ranks alone would let this pass, since 1 >= 0; an unknown need has to be refused
    // on its own.
    EXPECT_FALSE(Role(known[have]).Allows(Role()));
  }
  for (std::string_view unknown : {"", "root", "ADMIN", " admin"}) {
    for (auto need : known) EXPECT_FALSE(Role(unknown).Allows(Role(need))) << unknown;
  }
}

}  // namespace
}  // namespace steerd
