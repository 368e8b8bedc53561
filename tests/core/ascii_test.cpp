#include "core/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace steerd {
namespace {

TEST(Ascii, TrimByCharacterSet) {
  struct Case {
    std::string in;
    std::string_view chars;
    std::string left, right, both;
  };
  const std::vector<Case> cases = {
      {"", kBlanks, "", "", ""},
      {" \t ", kBlanks, "", "", ""},
      {" a b\t", kBlanks, "a b\t", " a b", "a b"},
      // Only the set given is trimmed: a line break is no blank.
      {"\ta\r\n", kBlanks, "a\r\n", "\ta\r\n", "a\r\n"},
      {"\v\f a \r\n", kAsciiSpace, "a \r\n", "\v\f a", "a"},
      // Bytes of non-ASCII white space are never in a set.
      {"\xc2\xa0x", kAsciiSpace, "\xc2\xa0x", "\xc2\xa0x", "\xc2\xa0x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimLeft(c.in, c.chars), c.left) << c.in;
    EXPECT_EQ(TrimRight(c.in, c.chars), c.right) << c.in;
    EXPECT_EQ(Trim(c.in, c.chars), c.both) << c.in;
  }
  EXPECT_EQ(TrimBlanks("  Bearer x \t"), "Bearer x");
}

}  // namespace
}  // namespace steerd
