/*
 * Drives the OIDC client through whole logins against a fake provider. A test discovers the
 * provider, gets a code by playing the browser, exchanges it for tokens and verifies the id token;
 * the nonce is checked in a separate step. Failures are produced by switches on the provider or by
 * a changed client configuration. The provider's request counters show what is cached, retried or
 * never sent, so added requests in a test shift the later counts.
 */
#include "oidc/client.h"

#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "oidc/claims.h"
#include "oidc/pkce.h"
#include "support/oidc/fake_provider.h"

namespace steerd::oidc {
namespace {

using testing::FakeOidcProvider;
using testing::FakeOidcSwitches;
using testing::FormValue;
using testing::ParseForm;

const Context kBg = Context::Background();
// Nothing is fetched from this address: Authorize reads the redirect's Location header and stops
// there.
constexpr std::string_view kRedirect = "https://steerd.example.test/v1/auth/callback";

// Id and secret come from the provider's own options, so the two sides agree by default. Tests
// that want a mismatch change a field of the returned copy.
ClientConfig ConfigFor(const FakeOidcProvider& p) {
  return {.issuer = p.issuer(),
          .client_id = p.options().client_id,
          .client_secret = p.options().client_secret,
          .redirect_url = std::string(kRedirect),
          .scopes = {"openid", "profile", "email", "groups"}};
}

// EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
// function that returns a Client.
Client MustDiscover(const FakeOidcProvider& p) {
  auto c = Client::Discover(kBg, ConfigFor(p));
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(c).value();
}

// What a browser does at the provider: follows the authorization URL and
// reads the code and state from the redirect back.
struct Approval {
  // On an approval error is expected to be empty; state must come back as it was sent.
  std::string code, state, error;
};
// Makes one request and expects the 302 itself back, so the HTTP client must not follow the
// redirect. The part after "?" is then parsed as a form.
Approval Authorize(const std::string& auth_url) {
  auto r = httpclient::Client().Do(kBg, {.url = auth_url});
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 302);
  std::string location(r->headers.Get("Location"));
  EXPECT_TRUE(location.starts_with(std::string(kRedirect) + "?")) << location;
  auto q = ParseForm(location.substr(location.find('?') + 1));
  return {FormValue(q, "code"), FormValue(q, "state"), FormValue(q, "error")};
}

// One login up to the token answer: a fresh verifier, the provider's
// approval and the exchange.
Result<TokenResponse> LoginUpToTokens(const Client& c, std::string_view nonce) {
  // The challenge made from this verifier goes into the authorization URL, the verifier itself
  // into the exchange. Both must come from the same login or the provider refuses the code.
  std::string verifier = NewCodeVerifier().value();
  auto approval = Authorize(c.AuthCodeUrl("st", nonce, S256Challenge(verifier)));
  EXPECT_EQ(approval.error, "");
  // The result is returned unopened, so callers can test for a failed exchange as well as a good
  // one.
  return c.Exchange(kBg, approval.code, verifier);
}

TEST(OidcClientTest, WholeSignInAgainstTheProvider) {
  FakeOidcProvider p;
  Client c = MustDiscover(p);
  EXPECT_EQ(c.metadata().issuer, p.issuer());
  EXPECT_EQ(c.metadata().token_endpoint, p.issuer() + "/token");
  // The algorithm list is taken from the discovery document.
  EXPECT_EQ(c.metadata().id_token_signing_algs, std::vector<std::string>{"RS256"});

  // The authorization URL carries every parameter, sorted by name.
  auto verifier = NewCodeVerifier();
  ASSERT_TRUE(verifier);
  // 43 characters is the shortest verifier that PKCE allows.
  EXPECT_EQ(verifier->size(), 43u);
  EXPECT_NE(*verifier, NewCodeVerifier().value());
  const std::string challenge = S256Challenge(*verifier);
  // The hash is taken over the verifier's text as it stands, not over bytes decoded from it.
  EXPECT_EQ(challenge, crypto::Base64UrlEncode(crypto::Sha256(*verifier)));
  // The extra "prompt" parameter is sorted in with the standard ones, so it lands between "nonce"
  // and "redirect_uri" and not at the end.
  std::string url = c.AuthCodeUrl("state-1", "nonce-1", challenge, {{"prompt", "login"}});
  ASSERT_TRUE(url.starts_with(p.issuer() + "/authorize?client_id=steerd-test&code_challenge="))
      << url;
  auto q = ParseForm(url.substr(url.find('?') + 1));
  std::vector<std::string> names;
  for (const auto& [k, v] : q) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method",
                                             "nonce", "prompt", "redirect_uri", "response_type",
                                             "scope", "state"}));
  EXPECT_EQ(FormValue(q, "code_challenge"), challenge);
  EXPECT_EQ(FormValue(q, "code_challenge_method"), "S256");
  EXPECT_EQ(FormValue(q, "nonce"), "nonce-1");
  EXPECT_EQ(FormValue(q, "redirect_uri"), kRedirect);
  EXPECT_EQ(FormValue(q, "response_type"), "code");
  EXPECT_EQ(FormValue(q, "scope"), "openid profile email groups");
  EXPECT_EQ(FormValue(q, "state"), "state-1");

  Approval approval = Authorize(url);
  EXPECT_EQ(approval.state, "state-1");
  ASSERT_FALSE(approval.code.empty());

  auto tokens = c.Exchange(kBg, approval.code, *verifier);
  ASSERT_TRUE(tokens) << tokens.error().Message();
  EXPECT_FALSE(tokens->access_token.empty());
  EXPECT_EQ(tokens->token_type, "Bearer");
  EXPECT_EQ(tokens->expires_in, 3600);
  // The first exchange settles how the client authenticates; this provider accepts Basic, and the
  // client keeps that.
  EXPECT_EQ(c.LearntAuthStyle(), ClientAuthStyle::kBasic);
  EXPECT_EQ(p.last_client_auth(), "basic");

  auto token = c.Verify(kBg, tokens->id_token);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->issuer, p.issuer());
  EXPECT_EQ(token->subject, "user-1");
  EXPECT_EQ(token->audience, std::vector<std::string>{"steerd-test"});
  // Verify is not given the expected nonce, so a caller has to run this check itself. An empty
  // expected nonce does not match a token that carries one.
  EXPECT_TRUE(CheckNonce(*token, "nonce-1"));
  EXPECT_FALSE(CheckNonce(*token, "nonce-2"));
  EXPECT_FALSE(CheckNonce(*token, ""));
  auto claims = DecodeOperatorClaims(*token);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->subject, "user-1");
  EXPECT_EQ(claims->preferred_username, "alice");
  EXPECT_EQ(claims->email, "alice@example.test");
  EXPECT_TRUE(claims->email_verified);

  // The code was spent; the key set stays cached for the next login.
  EXPECT_FALSE(c.Exchange(kBg, approval.code, *verifier));
  auto again = LoginUpToTokens(c, "n2");
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE(c.Verify(kBg, again->id_token));
  // Two tokens were verified and two logins completed, yet the key set and the discovery document
  // were each fetched once.
  EXPECT_EQ(p.jwks_requests(), 1);
  EXPECT_EQ(p.discovery_requests(), 1);
}

TEST(OidcClientTest, TheProviderRefusesAWrongVerifierOrRedirect) {
  FakeOidcProvider p;
  Client c = MustDiscover(p);
  std::string verifier = NewCodeVerifier().value();
  auto approval = Authorize(c.AuthCodeUrl("s", "n", S256Challenge(verifier)));
  // A second, unrelated verifier stands in for the right one, so its hash cannot match the
  // challenge stored with the code.
  auto wrong = c.Exchange(kBg, approval.code, NewCodeVerifier().value());
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("invalid_grant: PKCE verification failed"),
            std::string::npos)
      << wrong.error().Message();

  ClientConfig other = ConfigFor(p);
  other.redirect_url = "https://elsewhere.example.test/cb";
  Client c2 = Client::Discover(kBg, other).value();
  // A new code is requested through c, bound to kRedirect, and then redeemed through c2, which
  // sends the other redirect. The verifier is right this time, which leaves the redirect as the
  // difference.
  approval = Authorize(c.AuthCodeUrl("s", "n", S256Challenge(verifier)));
  auto moved = c2.Exchange(kBg, approval.code, verifier);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().Message().find("redirect_uri differs"), std::string::npos);
}

TEST(OidcClientTest, ClientAuthenticationFallsBackToFormFieldsOnceAndRemembersIt) {
  FakeOidcProvider p({.accepted_auth = testing::FakeClientAuth::kPostOnly});
  Client c = MustDiscover(p);
  auto first = LoginUpToTokens(c, "n");
  ASSERT_TRUE(first) << first.error().Message();
  // One login costs two token requests here: Basic is refused, then the form fields are accepted.
  EXPECT_EQ(p.token_requests(), 2);
  EXPECT_EQ(p.last_client_auth(), "post");
  EXPECT_EQ(c.LearntAuthStyle(), ClientAuthStyle::kPost);
  Client copy = c;  // copies share what was learnt
  ASSERT_TRUE(LoginUpToTokens(copy, "n"));
  // The copy adds one request, 2 + 1 = 3. Had it started without the learnt style, it would have
  // needed two and reached 4.
  EXPECT_EQ(p.token_requests(), 3);

  // A wrong secret fails both ways and teaches nothing.
  ClientConfig bad = ConfigFor(p);
  bad.client_secret = "wrong";
  // This client comes from its own Discover call, so it does not share what c has learnt and
  // starts from kUnknown.
  Client c2 = Client::Discover(kBg, bad).value();
  auto refused = LoginUpToTokens(c2, "n");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("401: invalid_client"), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(c2.LearntAuthStyle(), ClientAuthStyle::kUnknown);
}

TEST(OidcClientTest, ClientSecretsAreFormEncodedInsideBasicAuthentication) {
  // Basic authentication joins id and secret with ":", so a raw colon in the id would move the
  // split. The blank, "+", "/" and "=" also change under form encoding, so leaving it out on the
  // client side would show up as a refusal.
  FakeOidcProvider p({.client_id = "id with:colon",
                      .client_secret = "p@ss word+/=",
                      .accepted_auth = testing::FakeClientAuth::kBasicOnly});
  Client c = MustDiscover(p);
  auto tokens = LoginUpToTokens(c, "n");
  ASSERT_TRUE(tokens) << tokens.error().Message();
  // A count of 1 shows that Basic was accepted at the first attempt, without the fallback.
  EXPECT_EQ(p.token_requests(), 1);
  EXPECT_EQ(p.last_client_auth(), "basic");
}

TEST(OidcClientTest, DiscoveryFailuresAreErrors) {
  FakeOidcProvider p;
  p.SetSwitches({.failing_endpoint = "discovery"});
  auto down = Client::Discover(kBg, ConfigFor(p));
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Message().find("status 500"), std::string::npos);

  // SetSwitches replaces the whole set, so the failing endpoint from the step before works again
  // here.
  p.SetSwitches({.discovery_wrong_issuer = true});
  auto mismatch = Client::Discover(kBg, ConfigFor(p));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(),
            "issuer did not match the issuer returned by provider, expected \"" + p.issuer() +
                "\" got \"" + p.issuer() + "/elsewhere\"");
  // A provider that names a pattern is taken at the configured issuer, and
  // its tokens' issuers are left to the caller.
  ClientConfig multi = ConfigFor(p);
  multi.issuer_from_config = true;
  // The provider still answers with the wrong issuer at this point; the metadata nevertheless
  // holds the configured one.
  auto taken = Client::Discover(kBg, multi);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(taken->metadata().issuer, p.issuer());

  // A trailing "/" on the issuer still finds the document, but the issuer
  // must then match as written.
  p.SetSwitches({});
  ClientConfig slash = ConfigFor(p);
  slash.issuer += "/";
  auto slashed = Client::Discover(kBg, slash);
  ASSERT_FALSE(slashed);
  EXPECT_NE(slashed.error().Message().find("issuer did not match"), std::string::npos);
  // The failing, mismatched, configured-issuer and slashed discoveries make 4. The slashed one
  // counts because the document was fetched before its issuer was compared.
  EXPECT_EQ(p.discovery_requests(), 4);

  ClientConfig empty = ConfigFor(p);
  empty.issuer = "";
  EXPECT_FALSE(Client::Discover(kBg, empty));
}

TEST(OidcClientTest, EveryBrokenTokenAnswerOrIdTokenFails) {
  struct Case {
    const char* name;
    FakeOidcSwitches sw;
    const char* exchange_error;  // empty: the exchange succeeds
    const char* verify_error;    // empty: verification succeeds
  };
  // The two error columns say which step must fail. "bad nonce" leaves both empty, since exchange
  // and verification succeed and CheckNonce alone catches it. The oversize row pads the answer by
  // 2u << 20 = 2,097,152 bytes, which is over the client's limit for a response body.
  const Case cases[] = {
      {"bad signature", {.bad_signature = true}, "", "signature does not verify"},
      {"unknown kid", {.unpublished_kid = true}, "", "has id \"unpublished\""},
      {"wrong issuer", {.wrong_issuer = true}, "", "issued by \"https://impostor"},
      {"wrong audience", {.wrong_audience = true}, "", "audience does not name client"},
      {"expired", {.expired = true}, "", "expired at"},
      {"bad nonce", {.bad_nonce = true}, "", ""},
      {"token endpoint down", {.failing_endpoint = "token"}, "500: server_error", ""},
      {"oversize answer", {.token_answer_padding = 2u << 20}, "response body too large", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeOidcProvider p;
    Client c = MustDiscover(p);
    // The fault is switched on after discovery, so it can affect the login but not the setup. A
    // new provider and client per row keep cached keys and learnt styles from carrying over.
    p.SetSwitches(tc.sw);
    auto tokens = LoginUpToTokens(c, "the-nonce");
    if (*tc.exchange_error) {
      ASSERT_FALSE(tokens);
      EXPECT_NE(tokens.error().Message().find(tc.exchange_error), std::string::npos)
          << tokens.error().Message();
      // There is no id token to verify after a failed exchange.
      continue;
    }
    ASSERT_TRUE(tokens) << tokens.error().Message();
    auto token = c.Verify(kBg, tokens->id_token);
    if (*tc.verify_error) {
      ASSERT_FALSE(token);
      EXPECT_NE(token.error().Message().find(tc.verify_error), std::string::npos)
          << token.error().Message();
      continue;
    }
    ASSERT_TRUE(token) << token.error().Message();
    // Of the rows above, just "bad nonce" gets this far.
    EXPECT_FALSE(CheckNonce(*token, "the-nonce"));
  }
}

TEST(OidcClientTest, AMissingIdTokenIsAnEmptyField) {
  FakeOidcProvider p;
  Client c = MustDiscover(p);
  p.SetSwitches({.missing_id_token = true});
  auto tokens = LoginUpToTokens(c, "n");
  ASSERT_TRUE(tokens) << tokens.error().Message();
  EXPECT_FALSE(tokens->access_token.empty());
  // Exchange does not treat the absence as an error, so a caller that needs an id token must look
  // for the empty field.
  EXPECT_EQ(tokens->id_token, "");
}

TEST(OidcClientTest, AnUnknownKidFetchesTheKeySetOnceMore) {
  FakeOidcProvider p;
  Client c = MustDiscover(p);
  auto first = LoginUpToTokens(c, "n");
  ASSERT_TRUE(c.Verify(kBg, first->id_token));
  // The key set was fetched by the first verification.
  EXPECT_EQ(c.KeySetFetches(), 1);

  // The provider rotates its key: the first token under the new kid brings
  // one fetch, later ones none.
  p.RotateKey();
  // Round 0 meets the new kid and fetches; round 1 finds it in the cache. That takes the count
  // from 1 to 2.
  for (int i = 0; i < 2; ++i) {
    auto tokens = LoginUpToTokens(c, "n");
    ASSERT_TRUE(tokens);
    auto token = c.Verify(kBg, tokens->id_token);
    ASSERT_TRUE(token) << token.error().Message();
  }
  EXPECT_EQ(c.KeySetFetches(), 2);
  EXPECT_EQ(p.jwks_requests(), 2);

  // A kid nobody publishes costs exactly one more fetch per token, and the
  // known keys stay usable.
  p.SetSwitches({.unpublished_kid = true});
  auto ghost = LoginUpToTokens(c, "n");
  EXPECT_FALSE(c.Verify(kBg, ghost->id_token));
  // The unpublished kid caused the third fetch. The good token after it adds none, so a failed
  // lookup does not discard the cached keys.
  EXPECT_EQ(p.jwks_requests(), 3);
  p.SetSwitches({});
  auto good = LoginUpToTokens(c, "n");
  EXPECT_TRUE(c.Verify(kBg, good->id_token));
  EXPECT_EQ(p.jwks_requests(), 3);

  // A key set that cannot be fetched fails the verification.
  FakeOidcProvider q;
  Client cq = MustDiscover(q);
  // Discovery has already succeeded, and the keys are not fetched until a token is verified, so
  // the failure appears in Verify and not earlier.
  q.SetSwitches({.failing_endpoint = "jwks"});
  auto tokens = LoginUpToTokens(cq, "n");
  auto down = cq.Verify(kBg, tokens->id_token);
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Message().find("fetch key set: GET " + q.issuer() + "/jwks: status 500"),
            std::string::npos)
      << down.error().Message();
}

TEST(OidcClientTest, AnEndedContextStopsTheExchangeWithoutARetry) {
  FakeOidcProvider p;
  Client c = MustDiscover(p);
  auto ctx = Context::WithCancel(kBg);
  ctx.Cancel();
  // The code and verifier are made up; they do not matter, because the ended context stops the
  // call before a request leaves.
  auto r = c.Exchange(ctx, "code", "verifier");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(p.token_requests(), 0);
  EXPECT_FALSE(Client::Discover(ctx, ConfigFor(p)));
}

}  // namespace
}  // namespace steerd::oidc
