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

TEST(PercentTest, EncodeKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(PercentEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(PercentEncode("a b/c+d%\xff"), "a%20b%2Fc%2Bd%25%FF");
  EXPECT_EQ(*PercentDecode(PercentEncode("p@ss:w/rd?&=+ \x01")), "p@ss:w/rd?&=+ \x01");
}

}  // namespace
}  // namespace steerd
