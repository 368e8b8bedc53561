/*
 * Pins down which slugs are well formed and which of them a tenant may not take. ValidSlug answers
 * for the shape alone, while TenantSlugRefusal returns a text that is empty when the slug is
 * allowed.
 */
#include "naming/slug.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace steerd::naming {
namespace {

TEST(ValidSlug, LengthCharactersAndEdgeHyphens) {
  struct Case {
    std::string slug;
    bool ok;
  };
  // Lengths 2 and 63 pass while 1 and 64 fail; a double "-" is fine inside but not at an edge.
  const std::vector<Case> cases = {
      {"ab", true},
      {std::string(63, 'a'), true},
      {"a--b", true},
      {"0-9", true},
      {"a", false},
      {std::string(64, 'a'), false},
      {"-ab", false},
      {"ab-", false},
      {"Ab", false},
      {"a_b", false},
      {"a.b", false},
      {" ab", false},
      {"\xc3\xa4"
       "b",
       false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidSlug(c.slug), c.ok) << c.slug;
}

TEST(TenantSlugRefusal, ShapeThenReservedLabelsExceptTheApex) {
  struct Case {
    std::string slug;
    std::string apex;
    bool refused;
  };
  // The apex lifts the reservation for its own label, not the shape rule: "-acme" stays refused
  // even as the apex.
  const std::vector<Case> cases = {
      {"acme", "", false},           {"Acme", "", true},        {"grafana", "", true},
      {"grafana", "grafana", false}, {"grafana", "acme", true}, {"-acme", "-acme", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!TenantSlugRefusal(c.slug, c.apex).empty(), c.refused) << c.slug << " / " << c.apex;
  }
}

}  // namespace
}  // namespace steerd::naming
