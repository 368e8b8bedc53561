/*
 * Checks how arbitrary bytes are made into valid UTF-8 under a byte limit, and how a text that
 * starts inside a character is moved on to the next one. ValidUtf8 takes care of the end of a cut,
 * SkipCutRune of its start. Valid walks a result with RuneLength and backs up the exact
 * expectations; the mixed-text test relies on it alone, for a split at each byte offset.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace steerd {
namespace {

// Whether every byte of s belongs to a valid sequence.
bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = RuneLength(s, i);
    // A length of 0 means that no valid sequence starts at i; adding it would leave i where it is
    // and loop forever.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// An unfinished sequence at the end is dropped if more bytes could complete it, as with C3; ED A0
// can begin no character, so both bytes are replaced.
TEST(Utf8Test, ValidUtf8ReplacesInvalidBytesAndCutsBetweenCharacters) {
  const std::string e = "\xC3\xA9";             // é
  const std::string euro = "\xE2\x82\xAC";      // €
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"empty", "", 10, ""},
      {"valid text is kept", "caf" + e + euro + clef, std::string::npos, "caf" + e + euro + clef},
      {"a cut inside a two-byte character drops it", "ab" + e, 3, "ab"},
      {"a cut after it keeps it", "ab" + e, 4, "ab" + e},
      {"a cut inside a four-byte character drops it", "a" + clef + "b", 4, "a"},
      {"nothing fits", e, 1, ""},
      {"the head of a character at the end is left out", "ab\xC3", 10, "ab"},
      {"also three of four bytes", "ab\xF0\x9D\x84", 10, "ab"},
      {"a lone continuation byte is replaced",
       "a\x80"
       "b",
       10, "a" + fffd + "b"},
      {"a lead byte followed by no continuation is replaced", "a\xC3 b", 10, "a" + fffd + " b"},
      {"an overlong form is replaced byte by byte", "\xC0\xAF", 10, fffd + fffd},
      {"a surrogate's bytes are replaced, also at the end", "x\xED\xA0", 10, "x" + fffd + fffd},
      {"bytes that never start a character", "\xFF\xFE", 10, fffd + fffd},
      {"a replacement that does not fit is cut too", "ab\xFF", 4, "ab"},
      {"the limit counts the replacements", "\xFF\xFF\xFF", 7, fffd + fffd},
  };
  // The limit is in bytes of output: three bad bytes under a limit of 7 give two replacements of
  // three bytes each, 6 in all, as a third would make 9.
  for (const auto& c : cases) {
    const std::string got = ValidUtf8(c.in, c.max);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(Valid(got)) << c.name;
    EXPECT_LE(got.size(), c.max) << c.name;
  }
}

TEST(Utf8Test, AnyCutOfMixedTextIsValid) {
  std::string text;
  // One round is 11 bytes, with characters of one to four bytes and an invalid one, so the splits
  // fall at each position inside each length.
  for (int i = 0; i < 40; ++i) text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\xFF";
  for (size_t head = 0; head <= text.size(); ++head) {
    for (size_t max : {size_t{0}, size_t{5}, size_t{64}, std::string::npos}) {
      const std::string got = ValidUtf8(std::string_view(text).substr(0, head), max);
      ASSERT_TRUE(Valid(got)) << head << " " << max;
      ASSERT_LE(got.size(), max);
    }
    // SkipCutRune trims the front only; the FF bytes further on still need ValidUtf8.
    ASSERT_TRUE(Valid(ValidUtf8(SkipCutRune(std::string_view(text).substr(head)))));
  }
}

// Continuation bytes at the front count as the rest of a cut character; a lead byte ends the
// skipping, so a whole é stays.
TEST(Utf8Test, SkipCutRuneDropsTheRestOfACharacterOnly) {
  EXPECT_EQ(SkipCutRune("\xA9"
                        "abc"),
            "abc");
  EXPECT_EQ(SkipCutRune("\x9D\x84\x9E"
                        "x"),
            "x");
  EXPECT_EQ(SkipCutRune("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(SkipCutRune("abc"), "abc");
  EXPECT_EQ(SkipCutRune(""), "");
  // No character has more than three continuation bytes: a fourth is invalid
  // text of its own, left for the caller to replace.
  EXPECT_EQ(SkipCutRune("\x80\x80\x80\x80"
                        "a"),
            "\x80"
            "a");
}

}  // namespace
}  // namespace steerd
