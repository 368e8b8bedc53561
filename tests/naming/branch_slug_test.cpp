/*
 * Checks how a branch name becomes a slug, and when that is refused. BranchSlug does the
 * conversion and fails if nothing usable is left; SlugFromBranch gives the same slugs but also
 * refuses reserved labels.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "naming/slug.h"

namespace steerd::naming {
namespace {

TEST(BranchSlug, CaseTable) {
  struct Case {
    std::string branch;
    std::string want;
  };
  // "Feature/ABC__x" shows lower-casing and a run of separators shrinking to one "-". U+212A, the
  // Kelvin sign, has the ASCII lower case "k", so it survives where U+00E9 does not.
  const std::vector<Case> cases = {
      {"main", "main"},
      {"Feature/ABC__x", "feature-abc-x"},
      {"--a--", "a"},
      {"  release/2.0 \t", "release-2-0"},
      {"\u00e9\u00e9n\u00e9", "n"},
      {"\u212Aelvin/Fix", "kelvin-fix"},
      {std::string(100, 'a'), std::string(63, 'a')},
      // A separator as the 63rd character is trimmed with the rest.
      {std::string(62, 'b') + "/c", std::string(62, 'b')},
      {std::string(62, 'b') + "//" + std::string(5, 'c'), std::string(62, 'b')},
  };
  for (const auto& c : cases) {
    auto got = BranchSlug(c.branch);
    ASSERT_TRUE(got) << c.branch << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.branch;
  }
}

TEST(BranchSlug, NoUsableCharacters) {
  for (std::string branch : {"///", "", "  ", "\u00e9\u00e8"}) {
    auto got = BranchSlug(branch);
    ASSERT_FALSE(got) << branch;
    EXPECT_TRUE(got.error().Is(ErrorKind::kValidation));
  }
  // The message quotes the branch as given, outer blanks included.
  EXPECT_EQ(BranchSlug(" /_/ ").error().Message(),
            "validation failed: branch \" /_/ \" has no usable slug characters");
}

TEST(SlugFromBranch, RefusesReservedLabels) {
  auto grafana = SlugFromBranch("Grafana");
  ASSERT_FALSE(grafana);
  EXPECT_TRUE(grafana.error().Is(ErrorKind::kValidation));
  EXPECT_EQ(grafana.error().Message(),
            "validation failed: branch \"Grafana\" maps to reserved label \"grafana\"");
  // The reserved label counts against the whole slug: "feature-grafana" passes, and BranchSlug
  // alone still returns "grafana".
  EXPECT_EQ(BranchSlug("Grafana").value_or(""), "grafana");
  EXPECT_EQ(SlugFromBranch("feature/grafana").value_or(""), "feature-grafana");
  EXPECT_FALSE(SlugFromBranch("///"));
}

}  // namespace
}  // namespace steerd::naming
