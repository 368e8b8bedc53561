#include "broker/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/tokens.h"
#include "httpclient/client.h"
#include "httpclient/form.h"
#include "support/broker/tls_front.h"
#include "support/broker/upstream.h"

namespace steerd::broker {
namespace {

using testing::FakeOidcSwitches;
using testing::FakeUpstreams;
using ::testing::HasSubstr;

const Context kBg = Context::Background();
constexpr char kCallback[] = "https://auth.vyr.test/callback";

std::shared_ptr<ProviderClient> MustBuild(const FakeUpstreams& up, std::string_view provider) {
  const bool ms = provider == kProviderMicrosoft;
  const auto& fake = ms ? up.microsoft : up.google;
  auto endpoints = up.Endpoints();
  auto c = NewOIDCProviderClient(
      kBg, {.provider = std::string(provider),
            .issuer = ms ? endpoints.MicrosoftIssuer() : endpoints.google_issuer,
            .client_id = fake.options().client_id,
            .client_secret = fake.options().client_secret,
            .callback_url = kCallback,
            .microsoft_login_base = endpoints.microsoft_login_base});
  EXPECT_TRUE(c) << c.error().Message();
  return c.value_or(nullptr);
}

// One upstream login: the browser's trip through the provider's approval,
// then the exchange with the flow's verifier and nonce.
Result<Identity> Login(const ProviderClient& client, const std::string& nonce,
                       const std::string& expected_nonce = "", const std::string& ca_file = "") {
  std::string verifier = RandomToken(kTokenBytes).value();
  auto r = httpclient::Client({.ca_file = ca_file})
               .Do(kBg, {.url = client.AuthCodeURL("st", PkceChallenge(verifier), nonce)});
  EXPECT_TRUE(r) << r.error().Message();
  std::string location(r->headers.Get("Location"));
  EXPECT_TRUE(location.starts_with(std::string(kCallback) + "?")) << location;
  auto q = httpclient::ParseQueryLenient(location.substr(location.find('?') + 1));
  return client.Exchange(kBg, httpclient::FirstValue(q, "code"), verifier,
                         expected_nonce.empty() ? nonce : expected_nonce);
}

TEST(ProviderClientTest, AuthorizationUrlCarriesPkceNonceAndSortedQuery) {
  FakeUpstreams up;
  auto google = MustBuild(up, kProviderGoogle);
  ASSERT_TRUE(google);
  std::string url = google->AuthCodeURL("st8", "chal", "n0nce");
  EXPECT_EQ(url, up.google.issuer() +
                     "/authorize?client_id=google-client&code_challenge=chal&code_challenge_"
                     "method=S256&nonce=n0nce&redirect_uri=https%3A%2F%2Fauth.vyr.test%"
                     "2Fcallback&response_type=code&scope=openid+profile+email&state=st8");
}

TEST(ProviderClientTest, GoogleAndMicrosoftLoginsYieldIdentities) {
  FakeUpstreams up;
  FakeOidcSwitches g;
  g.extra_claims = R"({"email":"  Alice@Example.TEST ","hd":"Example.TEST","name":" Alice "})";
  up.google.SetSwitches(g);
  auto google = MustBuild(up, kProviderGoogle);
  auto microsoft = MustBuild(up, kProviderMicrosoft);
  ASSERT_TRUE(google && microsoft);

  auto gid = Login(*google, "nonce-g");
  ASSERT_TRUE(gid) << gid.error().Message();
  EXPECT_EQ(*gid, (Identity{.Provider = "google",
                            .Subject = "user-1",
                            .Email = "alice@example.test",
                            .EmailVerified = true,
                            .Name = "Alice",
                            .HostedDomain = "example.test"}));

  auto mid = Login(*microsoft, "nonce-m");
  ASSERT_TRUE(mid) << mid.error().Message();
  EXPECT_EQ(*mid, (Identity{.Provider = "microsoft",
                            .Subject = "user-1",
                            .Email = "alice@example.test",
                            .EmailVerified = true,
                            .Name = "Alice Example",
                            .EntraTenantID = testing::kMicrosoftDirectory}));
}

TEST(ProviderClientTest, ExchangeRefusals) {
  FakeUpstreams up;
  auto google = MustBuild(up, kProviderGoogle);
  auto microsoft = MustBuild(up, kProviderMicrosoft);
  ASSERT_TRUE(google && microsoft);

  // The flow's nonce differs from the token's by one character.
  auto nonce = Login(*google, "nonce-abc", "nonce-abd");
  ASSERT_FALSE(nonce);
  EXPECT_EQ(nonce.error().Message(), "broker: google nonce mismatch");

  FakeOidcSwitches yes;
  yes.extra_claims = R"({"email_verified":"yes"})";
  up.google.SetSwitches(yes);
  auto word = Login(*google, "n1");
  ASSERT_FALSE(word);
  EXPECT_THAT(word.error().Message(),
              HasSubstr("broker: reading google claims: broker: \"yes\" is not a boolean"));

  FakeOidcSwitches wrong_issuer;
  wrong_issuer.wrong_issuer = true;
  up.google.SetSwitches(wrong_issuer);
  auto issuer = Login(*google, "n2");
  ASSERT_FALSE(issuer);
  EXPECT_THAT(issuer.error().Message(), HasSubstr("broker: google id_token invalid: "));

  FakeOidcSwitches no_token;
  no_token.missing_id_token = true;
  up.google.SetSwitches(no_token);
  auto missing = Login(*google, "n3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "broker: google response missing id_token");

  // A token of one directory naming another directory's issuer, and one
  // with two segments, are not the multi-tenant issuer's.
  for (const std::string& iss :
       {up.MicrosoftIssuerOf("tid-other"),
        up.MicrosoftIssuerOf("a/" + std::string(testing::kMicrosoftDirectory))}) {
    up.SetMicrosoftClaims(R"("iss":")" + iss + R"(")");
    auto ms = Login(*microsoft, "n4");
    ASSERT_FALSE(ms) << iss;
    EXPECT_EQ(ms.error().Message(), "broker: untrusted microsoft issuer \"" + iss + "\"");
  }

  FakeOidcSwitches down;
  down.failing_endpoint = "token";
  up.google.SetSwitches(down);
  auto exchange = Login(*google, "n5");
  ASSERT_FALSE(exchange);
  EXPECT_THAT(exchange.error().Message(), HasSubstr("broker: google token exchange: "));
}

TEST(ProviderClientTest, ConstructionRefusals) {
  FakeUpstreams up;
  auto unknown = NewOIDCProviderClient(kBg, {.provider = "github", .issuer = up.google.issuer()});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "broker: unknown provider \"github\"");

  // Google's discovery document must name the issuer it was fetched from;
  // Microsoft's names a pattern and is taken as the configured issuer.
  FakeOidcSwitches elsewhere;
  elsewhere.discovery_wrong_issuer = true;
  up.google.SetSwitches(elsewhere);
  auto google = NewOIDCProviderClient(
      kBg, {.provider = "google", .issuer = up.google.issuer(), .client_id = "google-client"});
  ASSERT_FALSE(google);
  EXPECT_THAT(google.error().Message(), HasSubstr("broker: google discovery: "));
  up.SetMicrosoftClaims("", elsewhere);
  EXPECT_TRUE(MustBuild(up, kProviderMicrosoft));
}

TEST(ProviderClientTest, ProvidersAreReachedOverHttpsWithTheTrustedCertificate) {
  testing::TlsFront front;
  testing::FakeOidcProvider google({.client_id = "google-client",
                                    .client_secret = "google-secret",
                                    .public_origin = front.origin()});
  front.SetBackend(google.listen_address());
  ProviderSettings settings{.provider = "google",
                            .issuer = google.issuer(),
                            .client_id = "google-client",
                            .client_secret = "google-secret",
                            .callback_url = kCallback};
  ASSERT_THAT(google.issuer(), ::testing::StartsWith("https://127.0.0.1:"));

  // Without the front's certificate the provider is not trusted.
  auto untrusted = NewOIDCProviderClient(kBg, settings);
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().Message(), HasSubstr("broker: google discovery: "));

  settings.ca_file = front.ca_file();
  auto client = NewOIDCProviderClient(kBg, settings);
  ASSERT_TRUE(client) << client.error().Message();
  auto id = Login(**client, "nonce-tls", "", front.ca_file());
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->Email, "alice@example.test");
  EXPECT_EQ(google.token_requests(), 1);
  EXPECT_GE(google.jwks_requests(), 1);
}

TEST(MicrosoftIssuerTest, OnlyTheTokensOwnDirectoryUnderTheLoginBase) {
  const std::string base = "https://login.microsoftonline.com";
  struct Case {
    std::string issuer, tid;
    bool valid;
  } cases[] = {
      {base + "/dir-1/v2.0", "dir-1", true},
      {base + "/dir-1/v2.0", "dir-2", false},
      {base + "/dir-1/v2.0", "", false},
      {base + "/a/dir-1/v2.0", "a/dir-1", false},
      {base + "//v2.0", "", false},
      {base + "/v2.0", "", false},
      {base + "/dir-1/v1.0", "dir-1", false},
      {"http://login.microsoftonline.com/dir-1/v2.0", "dir-1", false},
      {"https://login.example.test/dir-1/v2.0", "dir-1", false},
      {base + ".evil.test/dir-1/v2.0", "dir-1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidMicrosoftIssuer(base, c.issuer, c.tid), c.valid) << c.issuer << " " << c.tid;
  }
}

TEST(IdentityFromClaimsTest, EmailVerifiedRules) {
  struct Case {
    std::string provider, claims;
    std::string email;
    bool verified;
  } cases[] = {
      {"microsoft", R"({"email":"a@x.test","xms_edov":true})", "a@x.test", true},
      {"microsoft", R"({"email":"a@x.test","xms_edov":"1","email_verified":true})", "a@x.test",
       true},
      {"microsoft", R"({"email":"a@x.test","xms_edov":true,"email_verified":false})", "a@x.test",
       false},
      {"microsoft", R"({"email":"a@x.test","email_verified":true})", "a@x.test", false},
      {"microsoft", R"({"email":"a@x.test","xms_edov":null,"email_verified":true})", "a@x.test",
       false},
      {"google", R"({"email":"a@x.test","email_verified":" True "})", "a@x.test", true},
      {"google", R"({"email":"a@x.test","email_verified":"f"})", "a@x.test", false},
      {"google", R"({"email":"a@x.test","email_verified":1})", "a@x.test", true},
      {"google", R"({"email":"a@x.test","email_verified":0})", "a@x.test", false},
      {"google", R"({"email":"a@x.test","email_verified":""})", "a@x.test", false},
      {"google", R"({"email":"a@x.test"})", "a@x.test", false},
      // An address from the user name is taken but never verified.
      {"google", R"({"preferred_username":"  Bob@X.Test ","email_verified":true})", "bob@x.test",
       false},
      {"microsoft", R"({"email":" ","preferred_username":"Bob@X.test","xms_edov":true})",
       "bob@x.test", false},
      {"google", R"({"preferred_username":"bob","email_verified":true})", "", false},
      // Letters beyond ASCII are lower-cased too.
      {"google", R"({"email":" J\u00d6rg.\u00c4RGER@B\u00dcRO.Example ","email_verified":true})",
       "j\u00f6rg.\u00e4rger@b\u00fcro.example", true},
      {"microsoft", R"({"preferred_username":"\u0391\u039b\u0395\u039e@X.test"})",
       "\u03b1\u03bb\u03b5\u03be@x.test", false},
  };
  for (const auto& c : cases) {
    auto id = IdentityFromClaims(c.provider, "sub-1", c.claims);
    ASSERT_TRUE(id) << c.claims << ": " << id.error().Message();
    EXPECT_EQ(id->Email, c.email) << c.claims;
    EXPECT_EQ(id->EmailVerified, c.verified) << c.claims;
    EXPECT_EQ(id->Subject, "sub-1");
    EXPECT_EQ(id->Provider, c.provider);
  }
  auto hd = IdentityFromClaims("google", "sub-1", R"({"hd":" B\u00dcRO.Example "})");
  ASSERT_TRUE(hd) << hd.error().Message();
  EXPECT_EQ(hd->HostedDomain, "b\u00fcro.example");
}

TEST(IdentityFromClaimsTest, MalformedClaimsFail) {
  struct Case {
    std::string claims, message;
  } cases[] = {
      {R"({"email_verified":"yes"})",
       "broker: reading google claims: broker: \"yes\" is not a boolean"},
      {R"({"email_verified":{"a":1}})",
       "broker: reading google claims: broker: {\"a\":1} is not a boolean"},
      {R"({"email_verified":[true]})",
       "broker: reading google claims: broker: [true] is not a boolean"},
      {R"({"email":7})", "broker: reading google claims: claim email is not a text"},
      // A claim of the wrong type is quoted back; quoting 200 KB of nesting
      // would take a level of stack each.
      {R"({"email_verified":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "broker: reading google claims: the claims nest deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto id = IdentityFromClaims("google", "s", c.claims);
    ASSERT_FALSE(id) << c.claims.substr(0, 80);
    EXPECT_EQ(id.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace steerd::broker
