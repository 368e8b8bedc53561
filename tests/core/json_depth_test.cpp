/*
 * Checks the bound on JSON nesting, which counts open brackets of both kinds and skips those
 * inside strings. The bound is inclusive: 128 levels pass a maximum of 128 and 129 do not.
 */
#include "core/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace steerd {
namespace {

std::string Nested(size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

// In the row with the escaped backslash the string ends before the comma, so the outer bracket and
// the three after it reach 4 and exceed 3. Taking the quote as escaped would hide those three.
TEST(JsonDepthTest, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string what;
    std::string text;
    size_t max;
    bool within;
  } cases[] = {
      {"flat", R"({"a":1,"b":[1,2,3]})", 2, true},
      {"one level too deep", R"({"a":{"b":[1]}})", 2, false},
      {"exactly the bound", Nested(128), 128, true},
      {"one past the bound", Nested(129), 128, false},
      {"objects count as arrays do", Nested(5, '{', '}'), 4, false},
      {"siblings do not add up", "[[],[],[],[]]", 2, true},
      {"brackets inside a string", R"({"a":"[[[[[[{{{{"})", 1, true},
      {"an escaped quote keeps the string open", R"(["\"[[[[[["])", 1, true},
      {"an escaped backslash ends before the quote", R"(["\\",[[[]]]])", 3, false},
      {"stray closers do not lend depth", "]]]][[[", 3, true},
      {"an unterminated run", std::string(200000, '['), 128, false},
      {"empty", "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(JsonNestingWithin(c.text, c.max), c.within);
  }
  EXPECT_TRUE(JsonNestingWithin(Nested(kMaxJsonNesting)));
  EXPECT_FALSE(JsonNestingWithin(Nested(kMaxJsonNesting + 1)));
}

}  // namespace
}  // namespace steerd
