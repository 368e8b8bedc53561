/*
 * Exercises RS256 signing and verification, the parsing of compact tokens, and the writing and
 * reading of RSA key sets. A token made by SignRs256 goes through ParseCompact, whose signing
 * input and signature then feed VerifyRs256. Key sets are written by JwkSetJson or put together by
 * hand, and ParseJwkSet reads them back. Two generated keys are shared by the tests, which must
 * therefore treat them as read-only.
 */
#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "jose/jwk.h"
#include "jose/jws.h"
#include "jose/rsa_key.h"

namespace steerd::jose {
namespace {

using crypto::Base64UrlEncode;

// The local static is built on the first call, so the slow key generation runs once per process
// and later calls return the same key.
const RsaKey& KeyA() {
  static const RsaKey key = RsaKey::Generate(2048).value();
  return key;
}
const RsaKey& KeyB() {
  static const RsaKey key = RsaKey::Generate(2048).value();
  return key;
}

// The values go in unescaped, so callers pass text that needs no JSON escaping. The extra text
// lands right after the "e" member and must bring its own leading comma, as in ,"use":"enc".
std::string Jwk(std::string_view kty, std::string_view n, std::string_view e,
                std::string_view extra = "") {
  return "{\"kty\":\"" + std::string(kty) + "\",\"n\":\"" + std::string(n) + "\",\"e\":\"" +
         std::string(e) + "\"" + std::string(extra) + "}";
}

TEST(JwsTest, SignedTokensVerifyWithTheirKeyOnly) {
  auto token = SignRs256(KeyA(), "k1", "JWT", R"({"sub":"alice"})");
  ASSERT_TRUE(token) << token.error().Message();
  auto jws = ParseCompact(*token);
  ASSERT_TRUE(jws) << jws.error().Message();
  EXPECT_EQ(jws->header.alg, "RS256");
  EXPECT_EQ(jws->header.kid, "k1");
  EXPECT_EQ(jws->header.typ, "JWT");
  EXPECT_EQ(jws->payload, R"({"sub":"alice"})");
  // Compares the decoded header byte for byte, which also pins the order of its members.
  EXPECT_EQ(crypto::Base64UrlDecode(token->substr(0, token->find('.'))).value(),
            R"({"alg":"RS256","kid":"k1","typ":"JWT"})");
  EXPECT_TRUE(VerifyRs256(KeyA(), jws->signing_input, jws->signature));
  EXPECT_FALSE(VerifyRs256(KeyB(), jws->signing_input, jws->signature));

  // A changed payload no longer matches the signature.
  std::string forged = jws->signing_input;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(VerifyRs256(KeyA(), forged, jws->signature));
  EXPECT_FALSE(VerifyRs256(KeyA(), jws->signing_input, ""));

  // A public key cannot sign.
  auto pub = RsaKey::FromPublicComponents(KeyA().Modulus(), KeyA().Exponent());
  // The key rebuilt from modulus and exponent alone has no private part, so signing must fail
  // while verifying still works.
  ASSERT_TRUE(pub);
  EXPECT_FALSE(SignRs256(*pub, "", "", "{}"));
  EXPECT_TRUE(VerifyRs256(*pub, jws->signing_input, jws->signature));
}

TEST(JwsTest, MalformedCompactFormsAreRefused) {
  const std::string h = Base64UrlEncode(R"({"alg":"RS256"})");
  const std::string p = Base64UrlEncode("{}");
  const std::string s = Base64UrlEncode("sig");
  struct Case {
    std::string token;
    std::string want;
  };
  // Each entry spoils one part of a token and names a fragment of the expected message, so a
  // refusal for another reason fails the test. Padding with = and the + of plain base64 are both
  // outside unpadded base64url.
  const Case cases[] = {
      {h + "." + p, "three parts"},
      {h + "." + p + "." + s + ".x", "three parts"},
      {h + "=." + p + "." + s, "bad base64url in header"},
      {h + "." + p + "." + s + "=", "bad base64url in signature"},
      {h + ".p+q." + s, "bad base64url in payload"},
      {Base64UrlEncode("[1]") + "." + p + "." + s, "not a JSON object"},
      {Base64UrlEncode("{}") + "." + p + "." + s, "no \"alg\""},
      {Base64UrlEncode(R"({"alg":5})") + "." + p + "." + s, "\"alg\" is not a text"},
      {Base64UrlEncode(R"({"alg":"RS256","kid":[]})") + "." + p + "." + s, "\"kid\" is not"},
      {Base64UrlEncode(R"({"alg":"RS256","crit":["exp"]})") + "." + p + "." + s, "critical"},
  };
  for (const auto& c : cases) {
    auto r = ParseCompact(c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  EXPECT_TRUE(ParseCompact(h + "." + p + "." + s));
  EXPECT_TRUE(ParseCompact(h + ".."));  // empty payload and signature decode to nothing
}

TEST(JwkTest, KeySetRoundTripsAndKeepsOrderAndKids) {
  std::string doc = JwkSetJson({{"a", "RS256", KeyA()}, {"", "", KeyB()}});
  auto keys = ParseJwkSet(doc);
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].kid, "a");
  EXPECT_EQ((*keys)[0].alg, "RS256");
  EXPECT_EQ((*keys)[1].kid, "");
  EXPECT_EQ((*keys)[0].key.Modulus(), KeyA().Modulus());
  EXPECT_EQ((*keys)[1].key.Modulus(), KeyB().Modulus());
  // The 44 characters end right after "kid", so the test fixes the member order up to there.
  EXPECT_EQ(RsaPublicJwkJson(KeyA(), "a").substr(0, 44),
            R"({"kty":"RSA","use":"sig","alg":"RS256","kid")");
  // The explicit length 3 keeps the zero byte in the middle; the bytes 01 00 01 are the exponent
  // 65537.
  EXPECT_EQ(KeyA().Exponent(), std::string("\x01\x00\x01", 3));
}

TEST(JwkTest, UnusableKeysAreLeftOutAndBrokenDocumentsRefused) {
  const std::string n = Base64UrlEncode(KeyA().Modulus());
  const std::string e = Base64UrlEncode(KeyA().Exponent());
  auto small = RsaKey::Generate(1024).value();
  const std::string skipped[] = {
      Jwk("EC", n, e),
      Jwk("RSA", n, e, R"(,"use":"enc")"),
      Jwk("RSA", n + "=", e),
      Jwk("RSA", "", e),
      Jwk("RSA", n, ""),
      Jwk("RSA", n, Base64UrlEncode("\x01\x00\x00")),          // even
      Jwk("RSA", n, Base64UrlEncode("\x01")),                  // 1
      Jwk("RSA", n, Base64UrlEncode("\x01\x00\x00\x00\x01")),  // past 32 bits
      Jwk("RSA", Base64UrlEncode(small.Modulus()), e),         // too small
      R"({"kty":"RSA","n":5,"e":"AQAB"})",
      R"("not an object")",
  };
  for (const auto& k : skipped) {
    // Each key stands alone in its set, so the parse must succeed and yield an empty list.
    auto keys = ParseJwkSet(R"({"keys":[)" + k + "]}");
    ASSERT_TRUE(keys) << k;
    EXPECT_TRUE(keys->empty()) << k;
  }
  // A modulus with a leading zero byte and an exponent with one are the same
  // key; one odd key does not hide its neighbours.
  const std::string padded_n = Base64UrlEncode(std::string(1, '\0') + KeyA().Modulus());
  const std::string padded_e = Base64UrlEncode(std::string(1, '\0') + KeyA().Exponent());
  auto keys = ParseJwkSet(R"({"keys":[)" + Jwk("EC", n, e) + "," +
                          Jwk("RSA", padded_n, padded_e, R"(,"kid":"z","use":"sig")") + "]}");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].kid, "z");
  EXPECT_EQ((*keys)[0].key.Modulus(), KeyA().Modulus());

  for (std::string bad : {"", "nope", "[]", "{}", R"({"keys":{}})", R"({"keys":null})"}) {
    EXPECT_FALSE(ParseJwkSet(bad)) << bad;
  }
  // An empty array is a valid set with no keys, unlike a missing "keys" member or one that is not
  // an array.
  EXPECT_TRUE(ParseJwkSet(R"({"keys":[]})"));
}

}  // namespace
}  // namespace steerd::jose
