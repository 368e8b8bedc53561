/*
 * Round-trips workload environment entries through the environment-file encoder and reader.
 * KEY=VALUE entries go to EncodeEnvFile, whose text is compared byte for byte, then written to a
 * temporary file and read back with ReadEnvFile, which must return the same list. Entries that no
 * file line can hold must fail with an exact message. UnquoteEnvValue is checked by itself on
 * quoted, half-quoted and bare values.
 */
#include "runtime/systemd/envfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/runtime/temp_dir.h"

using namespace steerd::runtime::systemd;

namespace {

TEST(EnvFileTest, EncodesInTheDoubleQuotedFormAndReadsBack) {
  struct Case {
    std::string entry;
    std::string line;
  } cases[] = {
      {"A=it's", "A=\"it's\"\n"},
      {"A=", "A=\"\"\n"},
      {"DSN=postgres://u:p@h/db?x=1", "DSN=\"postgres://u:p@h/db?x=1\"\n"},
      {R"(Q=say "hi")", R"(Q="say \"hi\"")"
                        "\n"},
      {"D=$HOME and ${X}", "D=\"\\$HOME and \\${X}\"\n"},
      {"B=`id`", "B=\"\\`id\\`\"\n"},
      {R"(S=a\b\\c\n)", R"(S="a\\b\\\\c\\n")"
                        "\n"},
      {"T=\ttab and  spaces ", "T=\"\ttab and  spaces \"\n"},
      {"K=v=w", "K=\"v=w\"\n"},
  };
  steerd::testing::TempDir dir;
  std::vector<std::string> entries;
  std::string whole;
  // Each entry is encoded alone while the expected lines are joined in `whole`, so encoding the
  // full list must give the single lines in order, with no header or separator.
  for (const auto& c : cases) {
    auto one = EncodeEnvFile({c.entry});
    ASSERT_TRUE(one) << one.error().Message();
    EXPECT_EQ(*one, c.line) << c.entry;
    entries.push_back(c.entry);
    whole += c.line;
  }
  auto all = EncodeEnvFile(entries);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, whole);

  const std::string path = dir / "unit.env";
  // The reader has to skip the comment, the blank line and the line without an equals sign, or the
  // result would differ from `entries`.
  std::ofstream(path) << "# comment\n\n  NOEQUALS\n" << *all;
  auto back = ReadEnvFile(path);
  ASSERT_TRUE(back) << back.error().Message();
  // A line is trimmed whole, so a value's trailing blanks inside the quotes
  // survive but nothing outside them does.
  EXPECT_EQ(*back, entries);

  EXPECT_EQ(*EncodeEnvFile({}), "");
  EXPECT_FALSE(ReadEnvFile(dir / "missing.env"));
}

TEST(EnvFileTest, RefusesEntriesAFileCannotCarry) {
  struct Case {
    std::string entry;
    std::string message;
  } cases[] = {
      {"=value", R"(workload environment entry "=value" is not KEY=VALUE)"},
      {"   =value", R"(workload environment entry "   =value" is not KEY=VALUE)"},
      {"NOEQUALS", R"(workload environment entry "NOEQUALS" is not KEY=VALUE)"},
      {"A\nB=x", R"(workload environment entry "A\nB=x" is not KEY=VALUE)"},
      {"MULTI=a\nb",
       "workload environment MULTI contains a newline, which an environment file "
       "cannot carry"},
      {"CR=a\rb",
       "workload environment CR contains a newline, which an environment file cannot "
       "carry"},
  };
  for (const auto& c : cases) {
    // The bad entry sits between two good ones: a single refusal fails the whole call instead of
    // dropping that entry.
    auto r = EncodeEnvFile({"GOOD=1", c.entry, "LATER=2"});
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(EnvFileTest, UnquotesBothForms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"'", "'"},
      {"''", ""},
      {"\"", "\""},
      {"\"\"", ""},
      {"'it'\\''s'", "it's"},
      {R"("a\"b\$c\`d\\e\n")", R"(a"b$c`d\e\n)"},
      {"plain", "plain"},
      {"'half", "'half"},
  };
  // A lone quote is both first and last character, yet it is no pair and stays. Inside double
  // quotes `\n` keeps its backslash, as n is not an escaped character.
  for (const auto& c : cases) EXPECT_EQ(UnquoteEnvValue(c.in), c.out) << c.in;
}

}  // namespace
