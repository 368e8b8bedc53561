#include "httpclient/form.h"

#include <gtest/gtest.h>

namespace steerd::httpclient {
namespace {

TEST(FormTest, EscapesEverythingButUnreservedAndSortsKeys) {
  EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(EncodeForm({{"state", "s 1"}, {"b", "2"}, {"a", "x"}, {"b", "1"}}),
            "a=x&b=2&b=1&state=s+1");
  EXPECT_EQ(EncodeForm({}), "");
}

TEST(FormTest, AppendsToAnExistingQuery) {
  EXPECT_EQ(AppendQuery("https://p/auth", {{"a", "1"}}), "https://p/auth?a=1");
  EXPECT_EQ(AppendQuery("https://p/auth?tenant=x", {{"a", "1"}}), "https://p/auth?tenant=x&a=1");
}

}  // namespace
}  // namespace steerd::httpclient
