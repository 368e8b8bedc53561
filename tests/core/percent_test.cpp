#include "core/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace steerd {
namespace {

// Callers differ only in how they read "+" and a "%" that begins no escape:
// form bodies and query strings read "+" as a blank, paths and connection
// strings keep it; a strict decode refuses a broken escape (with the escape
// in the message), a lenient one keeps it as written.
TEST(PercentTest, DecodeStrictAndLenientWithEitherPlus) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    PlusAs plus;
    std::optional<std::string> strict;  // nullopt: refused
    std::string lenient;
  } cases[] = {
      {"", PlusAs::kPlus, "", ""},
      {"a%2Fb%2fc", PlusAs::kPlus, "a/b/c", "a/b/c"},
      {"%00%ff%C3%A9", PlusAs::kPlus, "\0\xff\xc3\xa9"s, "\0\xff\xc3\xa9"s},
      {"a+b", PlusAs::kPlus, "a+b", "a+b"},
      {"a+b", PlusAs::kSpace, "a b", "a b"},
      {"%2B+", PlusAs::kSpace, "+ ", "+ "},
      {"100%", PlusAs::kPlus, std::nullopt, "100%"},
      {"%4", PlusAs::kPlus, std::nullopt, "%4"},
      {"%zz1", PlusAs::kPlus, std::nullopt, "%zz1"},
      {"%%41", PlusAs::kPlus, std::nullopt, "%A"},
      {"%+41", PlusAs::kSpace, std::nullopt, "% 41"},
  };
  for (const auto& c : cases) {
    auto strict = PercentDecode(c.in, c.plus);
    EXPECT_EQ(strict ? std::optional<std::string>(*strict) : std::nullopt, c.strict) << c.in;
    EXPECT_EQ(PercentDecodeLenient(c.in, c.plus), c.lenient) << c.in;
  }
}

TEST(PercentTest, BrokenEscapeIsNamedInTheError) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a%zzb", "invalid URL escape \"%zz\""},
      {"ab%4", "invalid URL escape \"%4\""},
      {"ab%", "invalid URL escape \"%\""},
  };
  for (const auto& c : cases) {
    auto got = PercentDecode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

// One encoder, three callers: a path segment or user information (all but
// the unreserved escaped, a blank as %20), a form or query value (a blank as
// "+"), and a forge path segment (sub-delimiters, ":" and "@" kept).
TEST(PercentTest, EncodeKeepsUnreservedAndAskedBytes) {
  constexpr std::string_view kPathChars = "!$&'()*+,;=:@";
  struct Case {
    const char* in;
    PlusAs plus;
    std::string_view keep;
    const char* want;
  } cases[] = {
      {"aZ09-._~", PlusAs::kPlus, {}, "aZ09-._~"},
      {"a b/c+d%\xff", PlusAs::kPlus, {}, "a%20b%2Fc%2Bd%25%FF"},
      {"a b/c+d%\xff", PlusAs::kSpace, {}, "a+b%2Fc%2Bd%25%FF"},
      {"a b/c+d:@!$&'()*,;=?#", PlusAs::kPlus, kPathChars, "a%20b%2Fc+d:@!$&'()*,;=%3F%23"},
      {"\xc3\xa9", PlusAs::kPlus, kPathChars, "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in, c.plus, c.keep), c.want) << c.in;
  const std::string odd = "p@ss:w/rd?&=+ \x01";
  EXPECT_EQ(*PercentDecode(PercentEncode(odd)), odd);
  EXPECT_EQ(*PercentDecode(PercentEncode(odd, PlusAs::kSpace), PlusAs::kSpace), odd);
}

}  // namespace
}  // namespace steerd
