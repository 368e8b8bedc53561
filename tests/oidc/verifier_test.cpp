/*
 * Tests id token verification with a fixed clock and hand-written claims, then the decoding of
 * operator claims and the PKCE challenge. The fixture builds a verifier whose keys come from a
 * fake provider, and signs tokens with that provider's current key. A test can therefore vary a
 * single claim, the algorithm list or the signature and see which check answers.
 */
#include "oidc/verifier.h"

#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "oidc/claims.h"
#include "oidc/pkce.h"
#include "support/oidc/fake_provider.h"

namespace steerd::oidc {
namespace {

using testing::FakeOidcProvider;

const Context kBackground = Context::Background();
// The verifier's clock stands still here, and the time claims below are written as literals
// relative to it: 1800000300 is five minutes later.
constexpr int64_t kNow = 1'800'000'000;

class VerifierTest : public ::testing::Test {
 protected:
  // Fills in issuer and client id only where the caller left them empty, but always sets the
  // clock. The issuer need not be the provider's address, since the provider serves just the keys
  // here. Each call makes a new key set, so verifiers share no cached keys.
  IdTokenVerifier Make(VerifierConfig cfg = {}) {
    if (cfg.issuer.empty()) cfg.issuer = "https://id.example.test";
    if (cfg.client_id.empty()) cfg.client_id = "steerd";
    cfg.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    return IdTokenVerifier(
        cfg, std::make_shared<RemoteKeySet>(httpclient::Client(), provider_.issuer() + "/jwks"));
  }
  // Claims with the registered members valid at kNow, then the extra ones.
  std::string Token(std::string_view extra = "", std::string_view exp = "1800000300") {
    // The claims are joined as raw text. An extra member may repeat one already there, such as
    // "aud", and the later one then takes effect; exp can be null or a quoted text because nothing
    // is escaped.
    std::string claims = R"({"iss":"https://id.example.test","sub":"u1","aud":"steerd","exp":)" +
                         std::string(exp) + R"(,"iat":1800000000)" +
                         (extra.empty() ? "" : "," + std::string(extra)) + "}";
    return provider_.SignWithCurrentKey(claims);
  }
  // GoogleTest builds a new fixture for each test, so each one has its own provider and signing
  // key state.
  FakeOidcProvider provider_;
};

TEST_F(VerifierTest, AcceptsAGoodTokenAndReadsItsRegisteredClaims) {
  auto v = Make();
  auto t = v.Verify(kBackground, Token(R"("nonce":"n1","aud":["other","steerd"])"));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->issuer, "https://id.example.test");
  EXPECT_EQ(t->subject, "u1");
  EXPECT_EQ(t->audience, (std::vector<std::string>{"other", "steerd"}));
  EXPECT_EQ(t->expiry, 1800000300);
  EXPECT_EQ(t->issued_at, 1800000000);
  EXPECT_EQ(t->nonce, "n1");
  EXPECT_TRUE(CheckNonce(*t, "n1"));
}

TEST_F(VerifierTest, ChecksTheClaimsWithASmallLeeway) {
  struct Case {
    std::string extra;
    std::string exp;
    const char* error;  // empty: accepted
  };
  // The bounds with 30 s of leeway: 1799999971 + 30 is one second past kNow and passes, while
  // 1799999970 + 30 equals kNow and is expired. For nbf, 1800000030 - 30 equals kNow and passes,
  // and one second more fails. A number in exponent form is accepted, a quoted one is not.
  const Case cases[] = {
      {"", "1799999971", ""},  // expired 29 s ago: inside the 30 s leeway
      {"", "1799999970", "expired at 1799999970"},
      {"", "null", "has no expiry"},
      {"", R"("1800000300")", "exp is not a number"},
      {"", "1.8000003e9", ""},
      {R"("nbf":1800000030)", "1800000300", ""},
      {R"("nbf":1800000031)", "1800000300", "not valid before"},
      {R"("iss":"https://id.example.test/")", "1800000300", "issued by"},
      {R"("iss":5)", "1800000300", "iss is not a text"},
      {R"("aud":"Steerd")", "1800000300", "audience does not name client"},
      {R"("aud":[])", "1800000300", "audience"},
      {R"("aud":["steerd",7])", "1800000300", "not a text"},
      {R"("aud":{"x":1})", "1800000300", "neither a text nor a list"},
      {R"("nonce":["n"])", "1800000300", "nonce is not a text"},
  };
  auto v = Make();
  for (const auto& c : cases) {
    auto t = v.Verify(kBackground, Token(c.extra, c.exp));
    if (*c.error == '\0') {
      EXPECT_TRUE(t) << c.extra << " " << c.exp << ": " << t.error().Message();
    } else {
      // ASSERT ends the test here, because the next line reads an error that an accepted token
      // does not have.
      ASSERT_FALSE(t) << c.extra << " " << c.exp;
      EXPECT_NE(t.error().Message().find(c.error), std::string::npos) << t.error().Message();
    }
  }
  // A provider whose tokens carry per-directory issuers leaves "iss" to the
  // caller.
  auto any = Make({.skip_issuer_check = true});
  auto t = any.Verify(kBackground, Token(R"("iss":"https://login.example.test/tenant-1/v2.0")"));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->issuer, "https://login.example.test/tenant-1/v2.0");
}

TEST_F(VerifierTest, OnlyListedAlgorithmsAndRs256SignaturesPass) {
  auto v = Make();
  // An HS256 token made with the public modulus as secret must not pass as
  // RS256 or at all.
  std::string header = crypto::Base64UrlEncode(R"({"alg":"HS256","kid":"key-0"})");
  std::string payload = crypto::Base64UrlEncode(
      R"({"iss":"https://id.example.test","sub":"u1","aud":"steerd","exp":1800000300})");
  std::string input = header + "." + payload;
  std::string forged = input + "." + crypto::Base64UrlEncode(crypto::HmacSha256("k", input));
  auto hs = v.Verify(kBackground, forged);
  ASSERT_FALSE(hs);
  EXPECT_NE(hs.error().Message().find("unexpected algorithm \"HS256\""), std::string::npos);
  // The last "." stays, leaving an empty signature part, so the token still has its three parts.
  std::string none = crypto::Base64UrlEncode(R"({"alg":"none"})") + "." + payload + ".";
  EXPECT_FALSE(v.Verify(kBackground, none));

  // A provider listing only another algorithm gets nothing through.
  auto es_only = Make({.algorithms = {"ES256"}});
  // The same kind of token passes the default verifier; the algorithm list alone makes the
  // difference.
  auto es = es_only.Verify(kBackground, Token());
  ASSERT_FALSE(es);
  EXPECT_NE(es.error().Message().find("unexpected algorithm \"RS256\""), std::string::npos);

  // A signature cut short or over another payload fails.
  std::string good = Token();
  // Four base64url characters carry three bytes, so the signature ends up too short.
  EXPECT_FALSE(v.Verify(kBackground, good.substr(0, good.size() - 4)));
  // Header and signature come from the good token, the middle from the hand-written payload. Those
  // claims would be acceptable by themselves, so the refusal has to come from the signature.
  std::string swapped = good.substr(0, good.find('.') + 1) + payload + good.substr(good.rfind('.'));
  auto bad = v.Verify(kBackground, swapped);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "id token signature does not verify");
  EXPECT_FALSE(v.Verify(kBackground, "not-a-token"));
}

TEST(OperatorClaimsTest, DecodesTheThreeClaimsStrictly) {
  struct Case {
    std::string json;
    bool ok;
  };
  // Null counts as absent, but a value of another type is an error: neither "true" nor 1 is taken
  // for a boolean.
  const Case cases[] = {
      {R"({"preferred_username":" bob ","email":"B@x.test","email_verified":false})", true},
      {R"({"preferred_username":null,"email":null,"email_verified":null})", true},
      {R"({})", true},
      {R"({"preferred_username":7})", false},
      {R"({"email":["a"]})", false},
      {R"({"email_verified":"true"})", false},
      {R"({"email_verified":1})", false},
  };
  for (const auto& c : cases) {
    // The token is built by hand and never verified; decoding reads claims_json and takes the
    // subject from the token's own field.
    IdToken t{.subject = "s", .claims_json = c.json};
    auto claims = DecodeOperatorClaims(t);
    EXPECT_EQ(claims.has_value(), c.ok) << c.json;
  }
  // This reads the first row again, so that row must stay first in the table.
  auto claims = DecodeOperatorClaims({.subject = "s", .claims_json = cases[0].json}).value();
  EXPECT_EQ(claims.subject, "s");
  EXPECT_EQ(claims.preferred_username, " bob ");  // trimming is the allow-list's business
  EXPECT_EQ(claims.email, "B@x.test");
  EXPECT_FALSE(claims.email_verified);
}

// A fixed pair checks hash and encoding against known text, whereas the client test compares with
// the project's own crypto helpers.
TEST(PkceTest, ChallengeMatchesTheStandardsExample) {
  // RFC 7636 appendix B.
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace steerd::oidc
