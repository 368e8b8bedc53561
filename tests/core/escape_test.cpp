#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/quote.h"

namespace steerd {
namespace {

// JSON strings and quoted messages share the short escapes; past them each
// keeps its own form (%q has \a and \v, JSON only \u00XX).
TEST(EscapeTest, SharedShortEscapesAndEachFormatsOwn) {
  struct Case {
    char c;
    const char* short_escape;
    const char* quoted;
    const char* json;
  } cases[] = {
      {'"', "\\\"", "\"\\\"\"", "\"\\\"\""}, {'\\', "\\\\", "\"\\\\\"", "\"\\\\\""},
      {'\b', "\\b", "\"\\b\"", "\"\\b\""},   {'\f', "\\f", "\"\\f\"", "\"\\f\""},
      {'\n', "\\n", "\"\\n\"", "\"\\n\""},   {'\r', "\\r", "\"\\r\"", "\"\\r\""},
      {'\t', "\\t", "\"\\t\"", "\"\\t\""},   {'\a', "", "\"\\a\"", "\"\\u0007\""},
      {'\v', "", "\"\\v\"", "\"\\u000b\""},  {'\x01', "", "\"\\x01\"", "\"\\u0001\""},
      {'a', "", "\"a\"", "\"a\""},
  };
  for (const auto& c : cases) {
    const std::string text(1, c.c);
    EXPECT_EQ(ShortEscape(static_cast<unsigned char>(c.c)), c.short_escape) << int(c.c);
    EXPECT_EQ(Quote(text), c.quoted) << int(c.c);
    std::string json;
    AppendJsonString(json, text);
    EXPECT_EQ(json, c.json) << int(c.c);
  }
}

// A text is copied in runs between the bytes it escapes: each byte, and each
// sequence of bytes, is written as it is written alone, wherever it stands.
TEST(EscapeTest, EachByteIsEscapedAsAloneWhereverItStands) {
  std::vector<std::string> specials;
  for (int b = 0; b < 256; ++b) specials.emplace_back(1, static_cast<char>(b));
  for (const char* seq : {"\u00e9", "\u2028", "\u2029", "\U0001F600", "\xe2\x80", "\xf0\x9f\x98"}) {
    specials.emplace_back(seq);
  }
  for (HtmlEscape html : {HtmlEscape::kYes, HtmlEscape::kNo}) {
    for (const auto& special : specials) {
      std::string alone;
      AppendJsonString(alone, special, html);
      std::string inner = alone.substr(1, alone.size() - 2);
      for (size_t at = 0; at <= 17; ++at) {
        std::string before(at, 'a'), after(20 - at, 'z');
        std::string json;
        AppendJsonString(json, before + special + after, html);
        ASSERT_EQ(json, "\"" + before + inner + after + "\"")
            << "byte " << int(static_cast<unsigned char>(special[0])) << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace steerd
