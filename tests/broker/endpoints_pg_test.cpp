// The broker's endpoints served on loopback, with the real store and
// allow-list on a control database and fake upstream providers: a browser
// that follows redirects signs a tenant's user in, and the tenant's server
// swaps the code for an assertion it verifies against the key set.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "broker/broker.h"
#include "broker/build.h"
#include "broker/key_file.h"
#include "broker/tokens.h"
#include "core/id.h"
#include "http/server.h"
#include "httpclient/client.h"
#include "httpclient/form.h"
#include "jose/jwk.h"
#include "jose/jws.h"
#include "support/broker/edge_browser.h"
#include "support/broker/upstream.h"
#include "support/tenant/pg_fixture.h"
#include "support/tenant/rows.h"

namespace steerd::broker {
namespace {

using testing::FakeOidcSwitches;
using testing::FakeUpstreams;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kBrokerHost[] = "auth.vyr.test";
constexpr char kIssuer[] = "https://auth.vyr.test";
constexpr char kAcmeCallback[] = "https://acme.vyr.test/v1/auth/callback";

// Made on first use and then shared by all tests in the process, because generating an RSA key is
// slow. The fixture's broker and the second one in the restart test sign with the same key.
const jose::RsaKey& SigningKey() {
  static const jose::RsaKey key = jose::RsaKey::Generate(2048).value();
  return key;
}

using Answer = testing::BrokerAnswer;
using testing::QueryOf;
using testing::QueryValue;

// A provider that is configured but never reached.
class NoUpstream final : public ProviderClient {
 public:
  std::string AuthCodeURL(const std::string&, const std::string&,
                          const std::string&) const override {
    return "https://unreachable.test/";
  }
  Result<Identity> Exchange(const Context&, const std::string&, const std::string&,
                            const std::string&) const override {
    return Fail("not reached");
  }
};

// Runs a fresh broker for each test behind BrokerHostDispatch on a loopback port, with two tenants
// that each own one routed host. URLs keep their public https names, while the browser is told
// which local address to use.
class BrokerEndpointsTest : public testrows::TenantTablesTest {
 protected:
  void SetUp() override {
    TenantTablesTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would go on with a pool that may not be there.
    if (HasFatalFailure()) return;
    acme_ = testrows::Tenant(*pool_, "acme").value();
    other_ = testrows::Tenant(*pool_, "other").value();
    // The allow-list reads q.routes, so these rows are what makes a tenant's callback acceptable.
    // The second tenant gives the tests a host that is routed but belongs to someone else.
    AddRoute(acme_, "acme.vyr.test");
    AddRoute(other_, "other.vyr.test");

    db::Queries q(*pool_);
    Providers providers;
    auto endpoints = up_.Endpoints();
    // Both fakes are reached through NewOIDCProviderClient rather than a stub, so its handling of
    // the provider's answers is under test too. The name serves twice, as the client's provider
    // and as the map key that the provider parameter selects.
    for (const auto& [name, fake, issuer] :
         {std::tuple{kProviderGoogle, &up_.google, endpoints.google_issuer},
          std::tuple{kProviderMicrosoft, &up_.microsoft, endpoints.MicrosoftIssuer()}}) {
      auto client =
          NewOIDCProviderClient(ctx_, {.provider = std::string(name),
                                       .issuer = issuer,
                                       .client_id = fake->options().client_id,
                                       .client_secret = fake->options().client_secret,
                                       .callback_url = std::string(kIssuer) + "/callback",
                                       .microsoft_login_base = endpoints.microsoft_login_base});
      ASSERT_TRUE(client) << client.error().Message();
      providers.emplace(std::string(name), *client);
    }
    auto signer = Signer::New(SigningKey(), BrokerKeyID(SigningKey()), kIssuer);
    ASSERT_TRUE(signer);
    auto b = Broker::New(std::move(providers), std::make_shared<DBStore>(q.broker),
                         std::make_shared<const Signer>(*signer),
                         std::make_shared<DBRedirectAllower>(q.routes));
    ASSERT_TRUE(b) << b.error().Message();
    broker_ = *b;
    // Real time plus an offset, so tests can age logins and codes without sleeping. It is set
    // before the server starts, so no request can run while the clock is being swapped.
    broker_->set_clock([this] { return NowMillis() + skew_ms_.load(); });
    server_ = std::make_unique<http::Server>(BrokerHostDispatch(
        kBrokerHost, broker_->Handler(), [](http::ResponseWriter& w, http::Request&) {
          // A status that no broker reply in these tests uses, so a 418 proves that the request
          // fell through to the API handler.
          w.WriteHeader(418);
          (void)w.Write("api\n");
        }));
    // Port 0 lets the system pick a free port, so the address is known only after Listen and the
    // browser gets it last.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    server_->Start();
    browser_.set_address(server_->Addresses().at(0));
  }

  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then server_ is still null. Stopping the
    // server here ends requests while the broker and the clock offset they use still exist.
    if (server_)
      (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }

  // ASSERT_TRUE needs a function that returns void, which is why the check sits in this helper and
  // the route isn't handed back.
  void AddRoute(const std::string& tenant, const std::string& host) {
    auto r = testrows::Route(*pool_, tenant, host);
    ASSERT_TRUE(r) << r.error().Message();
  }

  Answer Send(const std::string& url, const std::string& method = "GET",
              const std::string& form = "", const std::string& host = "") {
    // Makes one request and leaves a redirect unfollowed, so a test can read its location or stop
    // a login halfway. A non-empty host takes the place of the URL's own host in the request,
    // which RoutesAndHostDispatch uses to reach the API handler.
    return browser_.Send(url, method, form, host);
  }
  // Follows redirects but stops at the one that leads to the tenant's callback, so the answer is
  // the broker's 302 and its location carries the code or the error.
  Answer Browse(const std::string& url) { return browser_.Browse(url); }
  const std::vector<std::string>& Hops() const { return browser_.hops(); }

  std::string AuthorizeURL(const std::string& provider, const std::string& tenant,
                           const std::string& redirect_uri, const std::string& challenge,
                           const std::string& method = "S256") {
    // The state here is the tenant's own and must come back unchanged at its callback. It differs
    // from the state the broker makes for the provider, which tests read from the first redirect.
    // An empty argument is still sent, as a parameter without a value.
    return httpclient::AppendQuery(std::string(kIssuer) + "/authorize",
                                   {{"provider", provider},
                                    {"tenant", tenant},
                                    {"redirect_uri", redirect_uri},
                                    {"state", "vyr-state-1"},
                                    {"code_challenge", challenge},
                                    {"code_challenge_method", method}});
  }

  // The tenant's server at the token endpoint.
  Answer Token(const std::string& code, const std::string& verifier,
               const std::string& redirect_uri = kAcmeCallback) {
    // The redirect_uri has to repeat the one given to /authorize in full, including its query;
    // TokenRefusals shows that an added "?x" is enough for a mismatch.
    return Send(std::string(kIssuer) + "/token", "POST",
                httpclient::EncodeForm({{"grant_type", "authorization_code"},
                                        {"code", code},
                                        {"code_verifier", verifier},
                                        {"redirect_uri", redirect_uri}}));
  }

  // A whole sign-in up to the tenant's callback; its code.
  std::string SignIn(const std::string& provider, const std::string& verifier) {
    // The checks are EXPECT because the function returns a value. A failed sign-in therefore still
    // returns, possibly with an empty code, and the caller has to notice.
    Answer back = Browse(AuthorizeURL(provider, acme_, kAcmeCallback, PkceChallenge(verifier)));
    EXPECT_EQ(back.status, 302) << back.body;
    EXPECT_THAT(back.location, StartsWith(std::string(kAcmeCallback) + "?"));
    EXPECT_EQ(QueryValue(back.location, "state"), "vyr-state-1");
    EXPECT_EQ(QueryValue(back.location, "error"), "");
    return QueryValue(back.location, "code");
  }

  // The assertion's claims after verifying it with the served key set.
  nlohmann::json VerifiedClaims(const std::string& assertion) {
    // Fetches the key set as a tenant's server would, instead of using SigningKey directly, so a
    // wrong key or kid in /jwks makes this fail. It proves only the signature and the kid; issuer,
    // audience and lifetime are left to the caller.
    Answer jwks = Send(std::string(kIssuer) + "/jwks");
    EXPECT_EQ(jwks.status, 200);
    EXPECT_EQ(jwks.content_type, "application/json");
    auto keys = jose::ParseJwkSet(jwks.body);
    EXPECT_TRUE(keys) << jwks.body;
    EXPECT_EQ(keys->size(), 1u);
    auto jws = jose::ParseCompact(assertion);
    EXPECT_TRUE(jws);
    EXPECT_EQ(jws->header.kid, keys->at(0).kid);
    EXPECT_TRUE(jose::VerifyRs256(keys->at(0).key, jws->signing_input, jws->signature));
    return nlohmann::json::parse(jws->payload);
  }

  FakeUpstreams up_;
  std::string acme_, other_;
  std::shared_ptr<Broker> broker_;
  // Milliseconds added to the broker's clock. Atomic because the test thread writes it while
  // server threads read it.
  std::atomic<int64_t> skew_ms_{0};
  // Declared after the broker and the offset, so it is destroyed before them and no handler
  // outlives what it reads.
  std::unique_ptr<http::Server> server_;
  // The address stays empty until SetUp has a listening server.
  testing::EdgeBrowser browser_{kBrokerHost, ""};
};

TEST_F(BrokerEndpointsTest, UserSignsInThroughEachProvider) {
  for (const std::string provider : {"google", "microsoft"}) {
    std::string verifier = RandomToken(kTokenBytes).value();
    std::string code = SignIn(provider, verifier);
    // Fatal, since an empty code would make each later check in this round fail for the wrong
    // reason.
    ASSERT_EQ(code.size(), 43u) << provider;

    Answer token = Token(code, verifier);
    ASSERT_EQ(token.status, 200) << token.body;
    EXPECT_EQ(token.content_type, "application/json");
    auto assertion = nlohmann::json::parse(token.body)["assertion"].get<std::string>();
    auto claims = VerifiedClaims(assertion);
    EXPECT_EQ(claims["iss"], kIssuer);
    // The audience is the tenant value sent to /authorize, not its host name, so an assertion made
    // for one tenant doesn't fit another.
    EXPECT_EQ(claims["aud"], acme_);
    EXPECT_EQ(claims["sub"], "user-1");
    EXPECT_EQ(claims["provider"], provider);
    EXPECT_EQ(claims["email"], "alice@example.test");
    EXPECT_EQ(claims["email_verified"], true);
    // The assertion lives 120 seconds. The difference of the two claims is compared, so the result
    // doesn't depend on when the test runs.
    EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 120);
    if (provider == "microsoft") {
      EXPECT_EQ(claims["tid"], testing::kMicrosoftDirectory);
    }

    // The code is single use, and so is the login at the callback.
    Answer again = Token(code, verifier);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(
        again.body,
        R"({"error":"invalid_grant","error_description":"code is invalid, expired or already used"})"
        "\n");
    // Hop 0 is /authorize, hop 1 the provider and hop 2 the broker's callback with the provider's
    // code and state. Sending hop 2 again is what a page reload would do.
    ASSERT_GE(Hops().size(), 3u);
    Answer reload = Send(Hops().at(2));
    EXPECT_EQ(reload.status, 400);
    // With the login used up, the broker has no record of which tenant to go back to, so it
    // answers with plain text instead of a redirect.
    EXPECT_EQ(reload.body, "unknown or expired login\n");
    EXPECT_EQ(reload.content_type, "text/plain; charset=utf-8");
  }
}

TEST_F(BrokerEndpointsTest, AuthorizeRefusals) {
  const std::string ch = PkceChallenge("v");
  // The rows also fix the order of the checks. A bare /authorize reports the provider although
  // everything is missing, a known provider with gaps reports the missing parameter, and an empty
  // method gets the method's own message.
  struct Case {
    std::string url;
    int status;
    std::string body;
  } cases[] = {
      {std::string(kIssuer) + "/authorize", 400, "unsupported provider"},
      {AuthorizeURL("github", acme_, kAcmeCallback, ch), 400, "unsupported provider"},
      {std::string(kIssuer) + "/authorize?provider=google&tenant=" + acme_, 400,
       "missing required parameter"},
      {AuthorizeURL("google", acme_, kAcmeCallback, ""), 400, "missing required parameter"},
      {AuthorizeURL("google", acme_, kAcmeCallback, ch, "plain"), 400,
       "code_challenge_method must be S256"},
      {AuthorizeURL("google", acme_, kAcmeCallback, ch, ""), 400,
       "code_challenge_method must be S256"},
      {AuthorizeURL("google", acme_, "https://other.vyr.test/v1/auth/callback", ch), 400,
       "redirect_uri is not allowed for this tenant"},
      {AuthorizeURL("google", acme_, "http://acme.vyr.test/v1/auth/callback", ch), 400,
       "redirect_uri is not allowed for this tenant"},
      {AuthorizeURL("google", acme_, "https://evil.test/v1/auth/callback", ch), 400,
       "redirect_uri is not allowed for this tenant"},
      // A browser would read the backslash as a slash and go to evil.test.
      {AuthorizeURL("google", acme_, "https://evil.test\\@acme.vyr.test/v1/auth/callback", ch), 400,
       "redirect_uri is not allowed for this tenant"},
  };
  // All of these are answered on the broker itself, without a redirect. other.vyr.test is a routed
  // host, so its refusal shows that the allow-list is tied to the tenant, and the http row shows
  // that the scheme counts as well.
  for (const auto& c : cases) {
    Answer a = Send(c.url);
    EXPECT_EQ(a.status, c.status) << c.url;
    EXPECT_EQ(a.body, c.body + "\n") << c.url;
  }
}

TEST_F(BrokerEndpointsTest, CallbackSendsFailuresBackToTheTenant) {
  // The user cancels at the provider: the tenant hears of it, and the login
  // is used up.
  FakeOidcSwitches deny;
  deny.deny_authorization = true;
  up_.google.SetSwitches(deny);
  Answer denied = Browse(AuthorizeURL("google", acme_, kAcmeCallback, PkceChallenge("v")));
  EXPECT_EQ(denied.status, 302);
  EXPECT_EQ(denied.location, std::string(kAcmeCallback) + "?error=access_denied&state=vyr-state-1");
  EXPECT_EQ(Send(Hops().at(2)).body, "unknown or expired login\n");

  // A token the broker cannot trust ends the login with a fixed code.
  FakeOidcSwitches bad_nonce;
  bad_nonce.bad_nonce = true;
  up_.google.SetSwitches(bad_nonce);
  Answer upstream = Browse(AuthorizeURL("google", acme_, kAcmeCallback, PkceChallenge("v")));
  // The tenant learns only that the upstream login failed, not that the nonce was the cause.
  EXPECT_EQ(QueryOf(upstream.location),
            (httpclient::FormValues{{"error", "upstream_login_failed"}, {"state", "vyr-state-1"}}));
  // Back to normal behaviour, because the last part of this test needs a sign-in that succeeds.
  up_.google.SetSwitches({});

  // A callback without a code; the tenant's own query is kept, its state
  // and error parameters replaced.
  const std::string with_query =
      std::string(kAcmeCallback) + "?keep=1&state=old&code=stale&error=old";
  // Send rather than Browse, so the login stays pending at the redirect to the provider and the
  // callback can be called by hand.
  Answer to_provider = Send(AuthorizeURL("google", acme_, with_query, PkceChallenge("v")));
  ASSERT_EQ(to_provider.status, 302);
  // This is the broker's own state, the key to the pending login, not the tenant's vyr-state-1.
  const std::string state = QueryValue(to_provider.location, "state");
  Answer no_code = Send(std::string(kIssuer) + "/callback?state=" + state);
  // On failure the broker sets error and state only, so the tenant's code=stale stays. The result
  // is sorted by name: keep, state, code, error goes in and code, error, keep, state comes out.
  EXPECT_EQ(no_code.location,
            std::string(kAcmeCallback) + "?code=stale&error=missing_code&keep=1&state=vyr-state-1");

  EXPECT_EQ(Send(std::string(kIssuer) + "/callback").body, "missing state\n");
  EXPECT_EQ(Send(std::string(kIssuer) + "/callback?state=forged&code=x").body,
            "unknown or expired login\n");

  // With a code, the code replaces the tenant's own.
  std::string verifier = RandomToken(kTokenBytes).value();
  Answer back = Browse(AuthorizeURL("google", acme_, with_query, PkceChallenge(verifier)));
  auto q = QueryOf(back.location);
  ASSERT_EQ(q.size(), 4u) << back.location;
  EXPECT_EQ(q[0].first, "code");
  EXPECT_NE(q[0].second, "stale");
  // On success the broker sets code and state, so here it is the tenant's error=old that is left
  // alone.
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"error", "old"}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"keep", "1"}));
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"state", "vyr-state-1"}));
  // The exchange takes the redirect_uri as it was first sent, with state=old and code=stale, not
  // the rewritten address the browser ended at.
  EXPECT_EQ(Token(q[0].second, verifier, with_query).status, 200);
}

TEST_F(BrokerEndpointsTest, LoginWhoseProviderIsNoLongerConfiguredEndsAtTheTenant) {
  // Stops at the redirect, which leaves a Microsoft login stored in the database but not finished.
  Answer to_provider = Send(AuthorizeURL("microsoft", acme_, kAcmeCallback, PkceChallenge("v")));
  ASSERT_EQ(to_provider.status, 302);

  // The daemon came back with Google alone.
  db::Queries q(*pool_);
  Providers google_only;
  google_only.emplace("google", std::make_shared<NoUpstream>());
  auto signer = Signer::New(SigningKey(), "kid", kIssuer);
  ASSERT_TRUE(signer);
  // A second broker on the same database finds the pending login, as the first one keeps it in the
  // store and not in memory.
  auto restarted = Broker::New(std::move(google_only), std::make_shared<DBStore>(q.broker),
                               std::make_shared<const Signer>(*signer),
                               std::make_shared<DBRedirectAllower>(q.routes));
  ASSERT_TRUE(restarted);
  http::Server server((*restarted)->Handler());
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Start();
  // Given the second server's address, so the provider's redirect to the broker host lands on the
  // new broker although the fixture's server is still running.
  testing::EdgeBrowser browser(kBrokerHost, server.Addresses().at(0));
  Answer back = browser.Browse(to_provider.location);
  // The stored login still holds the tenant's redirect_uri and state, so the error can go back to
  // the tenant although the provider is gone.
  EXPECT_EQ(back.location,
            std::string(kAcmeCallback) + "?error=unsupported_provider&state=vyr-state-1");
  (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

TEST_F(BrokerEndpointsTest, ExpiredFlowsAndCodesAreRefused) {
  Answer to_provider = Send(AuthorizeURL("google", acme_, kAcmeCallback, PkceChallenge("v")));
  ASSERT_EQ(to_provider.status, 302);
  // Puts the broker's clock 600,000 ms ahead, by which time a pending login must be refused. The
  // fake provider isn't given this clock and still answers normally.
  skew_ms_ = 10 * 60 * 1000;
  Answer late = Browse(to_provider.location);
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.body, "unknown or expired login\n");

  // Must go back to zero before the next sign-in. A code issued at +10 minutes and redeemed at +2
  // would seem to come from the future, and its expiry wouldn't be tested.
  skew_ms_ = 0;
  std::string verifier = RandomToken(kTokenBytes).value();
  std::string code = SignIn("google", verifier);
  // Ages only the code, which was issued at offset zero, by 120,000 ms.
  skew_ms_ = 2 * 60 * 1000;
  Answer token = Token(code, verifier);
  EXPECT_EQ(token.status, 400);
  EXPECT_THAT(token.body, HasSubstr("code is invalid, expired or already used"));
}

TEST_F(BrokerEndpointsTest, TokenRefusals) {
  const std::string token_url = std::string(kIssuer) + "/token";
  // Joins a 400 with a JSON object into "error: description". Anything else becomes its status and
  // body, so a failed comparison shows what came back. With the last argument false, parse returns
  // a discarded value on bad JSON instead of throwing.
  auto error_of = [](const Answer& a) {
    auto doc = nlohmann::json::parse(a.body, nullptr, false);
    return a.status == 400 && doc.is_object() ? doc["error"].get<std::string>() + ": " +
                                                    doc["error_description"].get<std::string>()
                                              : "status " + std::to_string(a.status) + " " + a.body;
  };

  // A wrong verifier burns the code.
  std::string verifier = RandomToken(kTokenBytes).value();
  std::string code = SignIn("google", verifier);
  EXPECT_EQ(error_of(Token(code, verifier + "x")), "invalid_grant: PKCE verification failed");
  // The right verifier comes too late, so whoever holds a code gets one guess at it.
  EXPECT_EQ(error_of(Token(code, verifier)),
            "invalid_grant: code is invalid, expired or already used");

  // A new code is needed as the last one is spent. The verifier may be used again, and it is
  // correct here, so the redirect_uri is the only thing that differs.
  code = SignIn("google", verifier);
  EXPECT_EQ(error_of(Token(code, verifier, "https://acme.vyr.test/v1/auth/callback?x")),
            "invalid_grant: redirect_uri mismatch");

  // A grant_type in the URL doesn't count, only the form body does. A bad escape and a body over
  // kTokenBodyLimit are reported as unreadable before any missing field is. A code that never
  // existed gets the same answer as a used one, so the reply doesn't tell them apart.
  struct Case {
    std::string url, body, error;
  } cases[] = {
      {token_url + "?grant_type=authorization_code", "code=a&code_verifier=b&redirect_uri=c",
       "unsupported_grant_type: only authorization_code is supported"},
      {token_url, "grant_type=password",
       "unsupported_grant_type: only authorization_code is supported"},
      {token_url, "grant_type=authorization_code&code=a&redirect_uri=c",
       "invalid_request: missing code, code_verifier or redirect_uri"},
      {token_url, "grant_type=authorization_code&code=%zz",
       "invalid_request: could not parse form"},
      {token_url, "grant_type=authorization_code&code=" + std::string(kTokenBodyLimit, 'a'),
       "invalid_request: could not parse form"},
      {token_url, "grant_type=authorization_code&code=never&code_verifier=b&redirect_uri=c",
       "invalid_grant: code is invalid, expired or already used"},
  };
  for (const auto& c : cases) {
    // The message is cut to 60 characters because one row's body is longer than kTokenBodyLimit.
    EXPECT_EQ(error_of(Send(c.url, "POST", c.body)), c.error) << c.body.substr(0, 60);
  }
}

TEST_F(BrokerEndpointsTest, MailCallbackForwardsToTheTenantInTheState) {
  const std::string base = std::string(kIssuer) + "/mail/callback?";
  // The state is a tenant host, a dot and an opaque part, split at the last dot. The host is
  // matched and written in lowercase, while the query is passed on as it came, capitals included.
  Answer ok = Send(base + "code=abc&state=ACME.vyr.test.opaque-1");
  EXPECT_EQ(ok.status, 302);
  EXPECT_EQ(ok.location,
            "https://acme.vyr.test/v1/mail/oauth/callback?code=abc&state=ACME.vyr.test.opaque-1");
  struct Case {
    std::string query, body;
  } cases[] = {
      {"code=abc", "missing or malformed state"},
      {"state=nodot", "missing or malformed state"},
      {"state=.onlydot", "missing or malformed state"},
      {"state=acme.vyr.test.", "missing or malformed state"},
      {"state=evil.test.x", "unknown tenant host"},
      {"state=acme.vyr.test", "unknown tenant host"},
  };
  // Splitting at the last dot explains the rows: "acme.vyr.test." has an empty opaque part and is
  // malformed, while "acme.vyr.test" splits into the host "acme.vyr" and "test", and no tenant has
  // that host.
  for (const auto& c : cases) {
    Answer a = Send(base + c.query);
    EXPECT_EQ(a.status, 400) << c.query;
    EXPECT_EQ(a.body, c.body + "\n") << c.query;
  }
}

TEST_F(BrokerEndpointsTest, RoutesAndHostDispatch) {
  // A known path with the wrong method gives 405.
  EXPECT_EQ(Send(std::string(kIssuer) + "/authorize", "POST").status, 405);
  EXPECT_EQ(Send(std::string(kIssuer) + "/token").status, 405);
  // An API path on the broker host ends in the broker's own 404 and not in the API's 418, so the
  // broker host doesn't expose the API.
  EXPECT_EQ(Send(std::string(kIssuer) + "/v1/tenants").status, 404);
  // The broker host in capitals and with a port reaches the broker; any
  // other host reaches the API whatever the path.
  EXPECT_EQ(Send(std::string(kIssuer) + "/jwks", "GET", "", "AUTH.VYR.TEST:443").status, 200);
  EXPECT_EQ(Send(std::string(kIssuer) + "/jwks", "GET", "", "control.vyr.test").status, 418);
}

}  // namespace
}  // namespace steerd::broker
