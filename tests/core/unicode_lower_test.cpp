#include "core/unicode_lower.h"

#include <gtest/gtest.h>

namespace steerd {
namespace {

TEST(UnicodeLower, SimpleCaseMappingOfEachKindOfRun) {
  const std::pair<char32_t, char32_t> cases[] = {
      {U'A', U'a'},
      {U'Z', U'z'},
      {U'a', U'a'},
      {U'@', U'@'},
      {U'\u00C4', U'\u00E4'},  // Latin-1 capitals
      {U'\u00D7', U'\u00D7'},  // the multiplication sign between them
      {U'\u00DF', U'\u00DF'},  // sharp s has no capital form of its own here
      {U'\u1E9E', U'\u00DF'},  // capital sharp s
      {U'\u0100', U'\u0101'},
      {U'\u0101', U'\u0101'},  // alternating pairs
      {U'\u0130', U'i'},       // capital I with dot: one code point, no language rule
      {U'\u01C5', U'\u01C6'},  // title-case digraph
      {U'\u03A3', U'\u03C3'},
      {U'\u03C2', U'\u03C2'},  // sigma, final sigma kept
      {U'\u0401', U'\u0451'},
      {U'\u0416', U'\u0436'},  // Cyrillic
      {U'\u2126', U'\u03C9'},
      {U'\u212A', U'k'},               // ohm and kelvin signs
      {U'\u023A', U'\u2C65'},          // a capital whose small letter is longer in UTF-8
      {U'\uFF21', U'\uFF41'},          // full-width A
      {U'\U00010400', U'\U00010428'},  // Deseret, beyond the basic plane
      {U'\U0001E900', U'\U0001E922'},  // Adlam, the last block with capitals
      {U'\U0010FFFF', U'\U0010FFFF'},
  };
  for (const auto& [upper, lower] : cases) {
    EXPECT_EQ(static_cast<uint32_t>(LowerRune(upper)), static_cast<uint32_t>(lower))
        << std::hex << static_cast<uint32_t>(upper);
  }
}

TEST(UnicodeLower, TextsKeepWhatIsNotALetterOrNotUtf8) {
  EXPECT_EQ(ToLowerUnicode("J\u00D6rg.\u00C4RGER@Example.COM"), "j\u00f6rg.\u00e4rger@example.com");
  EXPECT_EQ(ToLowerUnicode("\u0130STANBUL"), "istanbul");
  EXPECT_EQ(ToLowerUnicode("\u023A"), "\u2C65");
  EXPECT_EQ(ToLowerUnicode(""), "");
  EXPECT_EQ(ToLowerUnicode("A\xFF"
                           "B\xC3"),
            "a\xFF"
            "b\xC3");
}

}  // namespace
}  // namespace steerd
