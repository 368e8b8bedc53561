/*
 * Checks the reading of single hex digits and the writing of bytes as two digits.
 */
#include "core/hex.h"

#include <gtest/gtest.h>

namespace steerd {
namespace {

TEST(HexTest, DigitValuesOfEitherCaseAndNothingElse) {
  // Goes through all 256 byte values, so non-digits, including those negative where char is
  // signed, must give -1; 'f' and 'F' give 15.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(HexValue(ch), want) << c;
  }
}

TEST(HexTest, AppendsTwoDigitsPerByteInTheAskedCase) {
  struct Case {
    unsigned char byte;
    std::string_view digits;
    const char* want;
  } cases[] = {
      {0x00, kHexLower, "00"}, {0x0f, kHexLower, "0f"}, {0xab, kHexLower, "ab"},
      {0xab, kHexUpper, "AB"}, {0xff, kHexUpper, "FF"}, {0x7e, kHexUpper, "7E"},
  };
  for (const auto& c : cases) {
    // The leading "x" shows that output is appended, not overwritten.
    std::string out = "x";
    AppendHexByte(out, c.byte, c.digits);
    EXPECT_EQ(out, std::string("x") + c.want) << int(c.byte);
  }
}

}  // namespace
}  // namespace steerd
