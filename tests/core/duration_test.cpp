/*
 * Pins the text form of durations in both directions, the rounding to whole seconds and the
 * escaping done by Quote. Refusals are compared by their full message, in which the offending
 * input appears quoted, so a change to Quote can also alter what ParseDuration reports.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

#include "core/quote.h"

namespace steerd {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(DurationTest, ParseAccepts) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"45s", seconds(45)},
      {"2m30s", minutes(2) + seconds(30)},
      {"1h0m5s", hours(1) + seconds(5)},
      {"1.5h", minutes(90)},
      {"300ms", milliseconds(300)},
      {"-1.5s", -milliseconds(1500)},
      {"+5m", minutes(5)},
      {"10us", microseconds(10)},
      {"10\xC2\xB5s", microseconds(10)},
      {".5s", milliseconds(500)},
      {"1h2m3s4ms", hours(1) + minutes(2) + seconds(3) + milliseconds(4)},
      {"0s", Duration(0)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// A unit runs on to the next digit, which is why "1h 5m" complains of "h " with its blank.
// 3000000h is well formed but comes to 1.08e19 nanoseconds, past the 9.22e18 or so that a signed
// 64-bit count can hold.
TEST(DurationTest, ParseRefuses) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"s", "time: invalid duration \"s\""},
      {"1h 5m", "time: unknown unit \"h \" in duration \"1h 5m\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"99999999999999999999h", "time: invalid duration \"99999999999999999999h\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// Leading zero units are left out, but inner and trailing ones stay, as in 1h0m5s and 1h1m0s.
// Hours are the largest unit, so 30 hours do not become a day.
TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {seconds(45), "45s"},
      {minutes(2) + seconds(30), "2m30s"},
      {hours(1) + seconds(5), "1h0m5s"},
      {hours(1) + minutes(1), "1h1m0s"},
      {milliseconds(300), "300ms"},
      {milliseconds(1500), "1.5s"},
      {microseconds(2), "2\xC2\xB5s"},
      {Duration(7), "7ns"},
      {-seconds(3), "-3s"},
      {hours(30), "30h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(DurationTest, RoundTripAndRounding) {
  for (Duration d : {Duration(seconds(1)), Duration(minutes(61) + seconds(1)),
                     Duration(milliseconds(1250))}) {
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value(), d);
  }
  EXPECT_EQ(RoundToSecond(milliseconds(1500)), seconds(2));
  EXPECT_EQ(RoundToSecond(milliseconds(1499)), seconds(1));
  // Halves round away from zero on both sides: 1.5s gives 2s and -1.5s gives -2s.
  EXPECT_EQ(RoundToSecond(-milliseconds(1500)), -seconds(2));
}

TEST(QuoteTest, EscapesLikePercentQ) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("line\nbreak\t"), "\"line\\nbreak\\t\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  // A byte that is not valid UTF-8 is escaped as hex, while the valid é above is kept as it is.
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("\xE2\x80\xA8"), "\"\\u2028\"");
}

}  // namespace
}  // namespace steerd
