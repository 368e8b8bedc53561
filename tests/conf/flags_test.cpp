/*
 * Checks the command-line parser that fills caller-owned variables, and the whole-number parser.
 * Define registers four flags of different kinds on a Dest, Parse writes into it, and the tests
 * then read Dest together with Args, WasSet, Visit, Complaint or Usage. Flags must be registered
 * before Parse, which reports parsed, refused or help as its outcome.
 */
#include "conf/flags.h"

#include <gtest/gtest.h>

#include <chrono>

namespace steerd::conf {
namespace {

using namespace std::chrono_literals;

struct Dest {
  std::string text;
  bool on = false;
  int64_t port = 0;
  Duration every{};
};

// Registering writes the default into the destination at once, before any Parse. The set writes
// through these pointers later, so Dest must still be alive when Parse runs.
void Define(FlagSet& fs, Dest& d) {
  fs.Text("name", &d.text, "dflt", "a name");
  fs.Bool("check", &d.on, false, "check only");
  fs.Whole("port", &d.port, 80, "a port");
  fs.Dur("every", &d.every, 2min, "a period");
}

TEST(FlagSet, AcceptsGoConventions) {
  FlagSet fs("prog");
  Dest d;
  Define(fs, d);
  EXPECT_EQ(d.text, "dflt");
  EXPECT_EQ(d.port, 80);
  auto outcome =
      fs.Parse({"-name=x", "--port", "8080", "--check", "-every=90s", "rest", "-port=1"});
  ASSERT_EQ(outcome, ParseOutcome::kParsed) << fs.Complaint();
  EXPECT_EQ(d.text, "x");
  EXPECT_EQ(d.port, 8080);
  EXPECT_TRUE(d.on);
  EXPECT_EQ(d.every, 90s);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-port=1"}));
  EXPECT_TRUE(fs.WasSet("name"));
  std::vector<std::string> seen;
  // Visit goes by name, not by the order on the command line.
  fs.Visit([&](std::string_view n) { seen.emplace_back(n); });
  EXPECT_EQ(seen, (std::vector<std::string>{"check", "every", "name", "port"}));
}

TEST(FlagSet, BooleansTakeNoSeparateValueAndDoubleDashEnds) {
  FlagSet fs("prog");
  Dest d;
  Define(fs, d);
  ASSERT_EQ(fs.Parse({"-check", "false", "-port=1"}), ParseOutcome::kParsed);
  EXPECT_TRUE(d.on);
  EXPECT_EQ(d.port, 80);  // parsing stopped at "false"
  // A boolean is switched off only with the equals form. The second Parse replaces the earlier
  // Args, and the double dash itself is dropped.
  ASSERT_EQ(fs.Parse({"-check=false", "--", "-port=1"}), ParseOutcome::kParsed);
  EXPECT_FALSE(d.on);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"-port=1"}));
}

TEST(FlagSet, GivenWithDefaultStillCountsAsSet) {
  FlagSet fs("prog");
  Dest d;
  Define(fs, d);
  ASSERT_EQ(fs.Parse({"-port=80"}), ParseOutcome::kParsed);
  EXPECT_TRUE(fs.WasSet("port"));
  EXPECT_FALSE(fs.WasSet("name"));
}

TEST(FlagSet, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  // Overflow has its own message, apart from malformed numbers.
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port=8080x"}, "invalid value \"8080x\" for flag -port: not a whole number"},
      {{"-port=0x10"}, "invalid value \"0x10\" for flag -port: not a whole number"},
      {{"-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-every=5"}, "invalid value \"5\" for flag -every: parse error"},
      {{"-check=maybe"}, "invalid boolean value \"maybe\" for -check: parse error"},
  };
  for (const auto& c : cases) {
    FlagSet fs("prog");
    Dest d;
    Define(fs, d);
    EXPECT_EQ(fs.Parse(c.args), ParseOutcome::kRefused) << c.args[0];
    EXPECT_EQ(fs.Complaint(), c.complaint);
  }
}

TEST(FlagSet, HelpIsNotARefusal) {
  // None of these names is registered by Define, yet they ask for help instead of counting as
  // undefined.
  for (const char* arg : {"-h", "--help", "-help"}) {
    FlagSet fs("prog");
    Dest d;
    Define(fs, d);
    EXPECT_EQ(fs.Parse({arg}), ParseOutcome::kHelp) << arg;
  }
}

TEST(FlagSet, UsageListsEveryFlagWithDefaultAndUsage) {
  FlagSet fs("prog");
  Dest d;
  Define(fs, d);
  std::string empty;
  // Registered last but listed first, as usage is sorted by name. Empty text and false show no
  // default.
  fs.Text("blank", &empty, "", "no default");
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -blank string\n    \tno default\n"
            "  -check\n    \tcheck only\n"
            "  -every duration\n    \ta period (default 2m0s)\n"
            "  -name string\n    \ta name (default \"dflt\")\n"
            "  -port int\n    \ta port (default 80)\n");
}

TEST(ParseWhole, AcceptsOnlyWholeNumbers) {
  EXPECT_EQ(ParseWhole("42").value(), 42);
  EXPECT_EQ(ParseWhole("-7").value(), -7);
  EXPECT_EQ(ParseWhole("+7").value(), 7);
  // The lowest value has no positive counterpart in int64_t, so 9223372036854775808 is accepted
  // with a minus sign and refused without one.
  EXPECT_EQ(ParseWhole("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParseWhole("9223372036854775807").value(), INT64_MAX);
  for (const char* bad :
       {"", "-", "+", "8080x", "0x10", " 1", "1.5", "9223372036854775808", "--1"}) {
    EXPECT_FALSE(ParseWhole(bad)) << bad;
  }
}

}  // namespace
}  // namespace steerd::conf
