/*
 * Checks that form encoding, query appending and the two parsers agree on escapes, order and
 * repeated keys, using exact strings in both directions.
 */
#include "httpclient/form.h"

#include <gtest/gtest.h>

namespace steerd::httpclient {
namespace {

TEST(FormTest, EscapesEverythingButUnreservedAndSortsKeys) {
  EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  // The sort is stable: b=2 stays ahead of b=1 as given.
  EXPECT_EQ(EncodeForm({{"state", "s 1"}, {"b", "2"}, {"a", "x"}, {"b", "1"}}),
            "a=x&b=2&b=1&state=s+1");
  EXPECT_EQ(EncodeForm({}), "");
}

TEST(FormTest, AppendsToAnExistingQuery) {
  EXPECT_EQ(AppendQuery("https://p/auth", {{"a", "1"}}), "https://p/auth?a=1");
  EXPECT_EQ(AppendQuery("https://p/auth?tenant=x", {{"a", "1"}}), "https://p/auth?tenant=x&a=1");
}

TEST(FormTest, ReadsEncodedPairsAndDecodesTheirEscapes) {
  // An encoded form reads back as it was.
  FormValues values = {{"b", "x y!&="}, {"a", "é"}, {"a", ""}};
  // Encoding sorts by key, so the pairs return with a before b.
  auto back = ParseForm(EncodeForm(values));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (FormValues{{"a", "é"}, {"a", ""}, {"b", "x y!&="}}));
}

TEST(FormTest, StrictAndLenientReading) {
  auto ok = ParseForm("a=1&b=x+y%21&&c&a=2");
  ASSERT_TRUE(ok);
  // The empty piece between && vanishes, and c without = gets an empty value.
  EXPECT_EQ(*ok, (FormValues{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"a", "2"}}));
  EXPECT_EQ(FirstValue(*ok, "a"), "1");
  for (const char* bad : {"a=%zz", "a=1;b=2", "a=%4", "%=1"}) {
    EXPECT_FALSE(ParseForm(bad)) << bad;
  }
  // Where ParseForm refuses the whole input, this drops just the bad pairs.
  EXPECT_EQ(ParseQueryLenient("a=%zz&b=2&c=1;d"), (FormValues{{"b", "2"}}));
}

}  // namespace
}  // namespace steerd::httpclient
