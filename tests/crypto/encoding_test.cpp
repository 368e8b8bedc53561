/*
 * Checks the Base64 and hex codecs against known vectors, by round trips and on malformed input.
 * The standard Base64 form demands padding and the URL form refuses it, and neither takes the two
 * characters that belong to the other's alphabet. A decoder returns either the bytes or an error,
 * whose text is pinned down here for several cases.
 */
#include "crypto/encoding.h"

#include <gtest/gtest.h>

namespace steerd::crypto {
namespace {

TEST(EncodingTest, Base64KnownVectors) {
  // RFC 4648 section 10.
  struct Case {
    const char* raw;
    const char* std_form;
    const char* url_form;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std_form);
    EXPECT_EQ(Base64UrlEncode(c.raw), c.url_form);
    EXPECT_EQ(Base64Decode(c.std_form).value(), c.raw);
    EXPECT_EQ(Base64UrlDecode(c.url_form).value(), c.raw);
  }
  // The two alphabets differ in the last two characters.
  const std::string high("\xfb\xff\xbf", 3);
  // The three bytes split into the six-bit values 62, 63, 62, 63, the two places where the
  // alphabets part.
  EXPECT_EQ(Base64Encode(high), "+/+/");
  EXPECT_EQ(Base64UrlEncode(high), "-_-_");
  EXPECT_EQ(Base64UrlDecode("-_-_").value(), high);
}

TEST(EncodingTest, Base64RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string part = all.substr(0, n);
    EXPECT_EQ(Base64Decode(Base64Encode(part)).value(), part);
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(part)).value(), part);
  }
}

TEST(EncodingTest, Base64Refuses) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg=a", "Zm9v!A==", "Zm-v", "Zm9vY"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  // The fifth character of "Zm9vY" holds six bits, too few for a byte, so it is refused even where
  // no padding is expected.
  for (const char* bad : {"Zg==", "Zm+v", "Zm/v", "Zm9vY", "Zm 9"}) {
    EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
  }
  // Offsets count from 0: the four characters of "Zm9v" pass and the fault is at 4.
  EXPECT_EQ(Base64UrlDecode("Zm9v!").error().Message(), "illegal base64 data at input byte 4");
}

TEST(EncodingTest, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff\xa5", 4)), "007fffa5");
  EXPECT_EQ(HexDecode("007FffA5").value(), std::string("\x00\x7f\xff\xa5", 4));
  EXPECT_EQ(HexDecode("").value(), "");
  EXPECT_EQ(HexDecode("abc").error().Message(), "odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().Message(), "invalid hex byte \"z\" at offset 0");
  EXPECT_EQ(HexDecode("0g").error().Message(), "invalid hex byte \"g\" at offset 1");
  // Three characters are an odd length too, but the bad digit is reported first; "abc", all
  // digits, gets the length message.
  EXPECT_EQ(HexDecode("00g").error().Message(), "invalid hex byte \"g\" at offset 2");
}

}  // namespace
}  // namespace steerd::crypto
