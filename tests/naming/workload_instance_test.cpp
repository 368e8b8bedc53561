#include "naming/workload_instance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace steerd::naming {
namespace {

TEST(WorkloadInstance, CaseTable) {
  struct Case {
    std::string slug;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"acme", "acme"},
      {"Acme-Corp", "acme-corp"},
      {"", "x"},
      {"--__!!", "x"},
      {"-a-", "a"},
      // No collapsing: one "-" per replaced character.
      {"a_b c", "a-b-c"},
      {"a__b", "a--b"},
      {"a--b", "a--b"},
      // Non-ASCII runes whose lower case is ASCII keep their letter.
      {"\u212Aelvin", "kelvin"},
      {"\u0130stanbul", "istanbul"},
      // Any other non-ASCII rune is one "-", however many bytes it has.
      {"caf\u00e9", "caf"},
      {"caf\u00e9bar", "caf-bar"},
      {"a\U0001F600b", "a-b"},
      // Invalid UTF-8: one "-" per byte that starts no valid sequence.
      {"a\xff"
       "b",
       "a-b"},
      {"a\xe2\x82"
       "b",
       "a--b"},
      {"a\xed\xa0\x80"
       "b",
       "a---b"},  // an encoded surrogate
      {"a\xc0\xaf"
       "b",
       "a--b"},  // an overlong "/"
      // Exactly 23 characters stay whole, also when trimming got them there.
      {"abcdefghijklmnopqrstuvw", "abcdefghijklmnopqrstuvw"},
      {"-abcdefghijklmnopqrstuvw-", "abcdefghijklmnopqrstuvw"},
      // From 24 on: 14 characters, "-", 8 hex digits of the slug's SHA-256.
      {"abcdefghijklmnopqrstuvwx", "abcdefghijklmn-93b0cabf"},
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmn-69b98054"},
      // The hash is of the slug as given, before lower-casing.
      {"ABCDEFGHIJKLMNOPQRSTUVWX", "abcdefghijklmn-bfa1d0df"},
      // A "-" ending the 14 kept characters is trimmed before the hash.
      {"abcdefghijklm-opqrstuvwxyz", "abcdefghijklm-ab83b5ca"},
      {"K\u212Aelvin-operations-department", "kkelvin-operat-c577802d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkloadInstance(c.slug), c.want) << "slug " << c.slug;
  }
}

TEST(WorkloadInstance, LongSlugsWithOneHeadDifferInTheirHash) {
  std::string a = WorkloadInstance("preview-feature-login-page");
  std::string b = WorkloadInstance("preview-feature-login-form");
  EXPECT_EQ(a.substr(0, 15), b.substr(0, 15));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 23u);
}

}  // namespace
}  // namespace steerd::naming
