/*
 * Checks the blank handling of FlattenLogValue and TrimSpace, which know Unicode blanks in UTF-8
 * as well as the ASCII ones, and ToLower, which changes ASCII letters only.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace steerd {
namespace {

// A run of mixed blanks becomes one space and blanks at the ends vanish, so a database error of
// several lines fits on one log line.
TEST(TextTest, FlattenLogValue) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"plain", "plain"},
      {"  pq: relation \"x\"\n  does not exist\r\n", "pq: relation \"x\" does not exist"},
      {"a\v\fb", "a b"},
      // No-break space, line and paragraph separators, ideographic space, NEL.
      {"a\xC2\xA0"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9"
       "d\xE3\x80\x80"
       "e\xC2\x85"
       "f",
       "a b c d e f"},
      {"a\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80"
       "b",
       "a b"},
      // Neighbours of the spaces are kept: zero-width space, é, invalid bytes.
      {"a\xE2\x80\x8B"
       "b",
       "a\xE2\x80\x8B"
       "b"},
      {"caf\xC3\xA9  ok", "caf\xC3\xA9 ok"},
      {"\xff \xE2\x80 x", "\xff \xE2\x80 x"},
  };
  for (const auto& c : cases) EXPECT_EQ(FlattenLogValue(c.in), c.want) << c.in;
}

TEST(TextTest, TrimSpaceAndLower) {
  EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80x\xC2\xA0"), "x");
  // The é ends in a continuation byte, as the no-break space does, yet has to stay whole.
  EXPECT_EQ(TrimSpace("x\xC3\xA9"), "x\xC3\xA9");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToLower("MiXeD-9\xC3\x89"), "mixed-9\xC3\x89");
}

}  // namespace
}  // namespace steerd
