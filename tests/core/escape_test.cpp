#include <gtest/gtest.h>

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

}  // namespace
}  // namespace steerd
