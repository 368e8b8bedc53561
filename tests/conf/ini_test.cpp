/*
 * Runs INI text through ParseIni and compares the whole result with an expected list of flat
 * lines. Flat writes the parsed sections out as those lines, so one comparison covers section
 * order, key order and values, and an extra key fails the case just as a missing one does. A
 * second test feeds malformed texts and expects each to be refused.
 */
#include "conf/ini.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace steerd::conf {
namespace {

// Flattens a file into "section|key=value" lines in file order, so one
// expected vector says everything about the result.
std::vector<std::string> Flat(const IniFile& f) {
  std::vector<std::string> out;
  for (const auto& s : f.sections) {
    // A section that holds no keys adds no line here, so it can't show up in a comparison.
    for (const auto& [k, v] : s.keys) out.push_back(s.name + "|" + k + "=" + v);
  }
  return out;
}

struct DialectCase {
  const char* name;
  std::string text;
  // Keys above the first header have an empty section name: "top = 1" is expected as "|top=1".
  std::vector<std::string> want;
};

TEST(IniDialect, ReadsEveryForm) {
  const std::vector<DialectCase> cases = {
      {"sections and both separators", "[a]\nx = 1\ny: 2\n[b]\nz=3\n", {"a|x=1", "a|y=2", "b|z=3"}},
      {"first separator splits",
       "[a]\nlisten = 127.0.0.1:9090\nk: v=w\n",
       {"a|listen=127.0.0.1:9090", "a|k=v=w"}},
      {"full-line comments and blanks", "# top\n; also\n[a]\n  # indented\n\nx = 1\n", {"a|x=1"}},
      {"no inline comments",
       "[a]\nlisten = 127.0.0.1:9090 ;word\nh = x # y\n",
       {"a|listen=127.0.0.1:9090 ;word", "a|h=x # y"}},
      {"section name trimmed to the last bracket", "[ a]b ]\nx=1\n", {"a]b|x=1"}},
      {"quotes dropped", "[a]\nd = \"two words\"\ns = 'one'\n", {"a|d=two words", "a|s=one"}},
      {"inner quote keeps the pair", "[a]\nv = \"a\"b\"\n", {"a|v=\"a\"b\""}},
      {"triple quotes on one line", "[a]\nv = \"\"\"say \"hi\" \"\"\"\n", {"a|v=say \"hi\" "}},
      {"triple quotes across lines",
       "[a]\nv = \"\"\"first\n  second\nthird\"\"\" tail\nw = 1\n",
       {"a|v=first\n  second\nthird", "a|w=1"}},
      {"backticks across lines", "[a]\nv = `one\ntwo`\n", {"a|v=one\ntwo"}},
      {"backticks on one line", "[a]\nv = `x`y`\n", {"a|v=x`y"}},
      {"continuation lines",
       "[a]\nv = one \\\n   two\\\n three\nw = 2\n",
       {"a|v=one twothree", "a|w=2"}},
      {"empty line ends a continuation", "[a]\nv = one\\\n\nw = 2\n", {"a|v=one", "a|w=2"}},
      {"last repeated key wins", "[a]\nx = 1\ny = 2\nx = 3\n", {"a|x=3", "a|y=2"}},
      {"repeated section merges", "[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n", {"a|x=1", "a|z=3", "b|y=2"}},
      {"keys above sections and DEFAULT",
       "top = 1\n[a]\nx=2\n[DEFAULT]\nlate=3\n",
       {"|top=1", "|late=3", "a|x=2"}},
      {"byte-order mark and CRLF", "\xEF\xBB\xBF[a]\r\nx = 1\r\n", {"a|x=1"}},
      {"case kept", "[Deployment]\nBase_Host = X\n", {"Deployment|Base_Host=X"}},
      {"empty value", "[a]\nx =\n", {"a|x="}},
  };
  for (const auto& c : cases) {
    auto f = ParseIni(c.text);
    // Stops at a text that doesn't parse, because *f may be read only on success; a mere mismatch
    // below lets the later cases run.
    ASSERT_TRUE(f) << c.name << ": " << f.error().Message();
    EXPECT_EQ(Flat(*f), c.want) << c.name;
  }
}

TEST(IniDialect, RefusesUnreadableFiles) {
  // In turn: a header without its bracket, a line without a separator, and two multi-line values
  // whose closing quote never comes.
  for (const char* text :
       {"[a\nx=1\n", "[a]\njust words\n", "[a]\nv = \"\"\"never closed\n", "[a]\nv = `open\n"}) {
    EXPECT_FALSE(ParseIni(text)) << text;
  }
}

}  // namespace
}  // namespace steerd::conf
