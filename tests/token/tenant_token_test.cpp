/*
 * Tests the two kinds of tenant token, control and feedback, whose text is v1, the subject and a
 * MAC, joined by dots. Token builds that text from a secret and a subject; Verify takes the secret
 * and the text and gives back the subject, or nullopt when it refuses. Round trips show that the
 * two agree with each other, and the Python checker shows that the MAC agrees with a separate
 * implementation.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/encoding.h"
#include "crypto/random.h"
#include "python_check.h"
#include "token/controltoken.h"
#include "token/feedback.h"

namespace steerd {
namespace {

const std::string kSecret(32, '\x42');
const std::string kTenant = "0190f1c2-7a3b-7c4d-8e5f-0123456789ab";

TEST(TenantTokenTest, RoundTripBothKinds) {
  const std::string control = token::control::Token(kSecret, kTenant);
  const std::string fb = token::feedback::Token(kSecret, kTenant);
  EXPECT_TRUE(control.starts_with("v1." + kTenant + "."));
  EXPECT_EQ(token::control::Verify(kSecret, control), kTenant);
  EXPECT_EQ(token::feedback::Verify(kSecret, fb), kTenant);
  // The labels differ, so neither kind passes as the other.
  EXPECT_NE(control, fb);
  EXPECT_EQ(token::feedback::Verify(kSecret, control), std::nullopt);
  EXPECT_EQ(token::control::Verify(kSecret, fb), std::nullopt);
}

TEST(TenantTokenTest, MacMatchesAnIndependentHmac) {
  // Token takes the secret as raw bytes, while the checker is given it as hex on its command line.
  const std::string secret_hex = crypto::HexEncode(kSecret);
  auto control =
      testing::RunChecker({"mac", std::string(token::control::kLabel), secret_hex, kTenant});
  ASSERT_EQ(control.status, 0);
  // The checker prints the complete token, so this compares version and subject as well as the
  // MAC.
  EXPECT_EQ(token::control::Token(kSecret, kTenant), control.out);
  auto fb = testing::RunChecker({"mac", std::string(token::feedback::kLabel), secret_hex, kTenant});
  ASSERT_EQ(fb.status, 0);
  EXPECT_EQ(token::feedback::Token(kSecret, kTenant), fb.out);
}

TEST(TenantTokenTest, MacIsUnpaddedBase64Url) {
  for (int i = 0; i < 200; i++) {
    const std::string secret = crypto::RandomBytes(32).value();
    const std::string subject = "t" + std::to_string(i);
    for (const std::string& token :
         {token::control::Token(secret, subject), token::feedback::Token(secret, subject)}) {
      const std::string mac = token.substr(token.rfind('.') + 1);
      // A 32-byte MAC is 256 bits; at 6 bits per character that takes 43 characters, and padding
      // would make it 44.
      ASSERT_EQ(mac.size(), 43u) << token;
      ASSERT_EQ(mac.find_first_of("=+/"), std::string::npos) << token;
    }
  }
}

TEST(TenantTokenTest, EmptySecretOrSubjectMintsNothing) {
  EXPECT_EQ(token::control::Token("", kTenant), "");
  EXPECT_EQ(token::control::Token(kSecret, ""), "");
  EXPECT_EQ(token::feedback::Token("", kTenant), "");
  EXPECT_EQ(token::feedback::Token(kSecret, ""), "");
  // An empty secret never verifies, not even a token made with one.
  const std::string with_empty_key =
      "v1." + kTenant + "." + crypto::Base64UrlEncode(std::string(32, '\0'));
  EXPECT_EQ(token::control::Verify("", token::control::Token(kSecret, kTenant)), std::nullopt);
  EXPECT_EQ(token::control::Verify("", with_empty_key), std::nullopt);
}

TEST(TenantTokenTest, RefusesMalformedAndTamperedTokens) {
  const std::string good = token::control::Token(kSecret, kTenant);
  const std::string mac = good.substr(good.rfind('.') + 1);
  // Most entries spoil one part and keep the rest as in the good token, so that a single missing
  // check in Verify shows up. The run of 43 A's has the right length and alphabet and can fail
  // only on its value.
  const std::string refused[] = {
      "",
      "v1",
      "v1." + kTenant,
      "v1.." + mac,
      "v2." + kTenant + "." + mac,
      "V1." + kTenant + "." + mac,
      "v1." + kTenant + "." + mac + ".x",
      "x.v1." + kTenant + "." + mac,
      good.substr(0, good.size() - 1),  // MAC cut by one character
      good + "A",                       // MAC one character longer
      "v1." + kTenant + "x." + mac,     // subject changed
      "v1." + kTenant + "." + std::string(43, 'A'),
      token::control::Token(std::string(32, '\x43'), kTenant),  // another secret
  };
  for (const auto& token : refused) {
    EXPECT_EQ(token::control::Verify(kSecret, token), std::nullopt) << token;
  }
  // Every single flipped character of the MAC is caught.
  for (size_t i = good.rfind('.') + 1; i < good.size(); i++) {
    std::string bad = good;
    // The replacement always differs from the original. The last character holds 4 MAC bits and 2
    // spare ones, so if it is A, changing it to B alters spare bits alone, which a decoder that
    // ignores them would let through.
    bad[i] = bad[i] == 'A' ? 'B' : 'A';
    EXPECT_EQ(token::control::Verify(kSecret, bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace steerd
