// Operator sign-in end to end: a browser (cookies, redirects) and the
// command-line flow through the fake identity provider, sessions as cookie
// and bearer token, and every refusal of the callback.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/cookies.h"
#include "auth/signed.h"
#include "crypto/encoding.h"
#include "http/server.h"
#include "support/api/browser.h"
#include "support/auth/signin_fixture.h"

namespace steerd::testing {
namespace {

using auth::SessionClaims;

// The loopback listener of the command-line tool: takes one GET /callback and
// keeps its token.
class CliListener {
 public:
  CliListener()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          // The handler runs on the server's side while the test thread reads the results, so both
          // go through the mutex.
          std::lock_guard lock(mu_);
          path_ = r.path;
          // UrlQueryValue expects a URL, so the bare query gets "/?" in front of it.
          token_ = UrlQueryValue("/?" + r.raw_query, "token");
          (void)w.Write("signed in; you may close this window");
        }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    std::string addr = server_.Addresses().at(0);
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    server_.Start();
  }
  ~CliListener() {
    (void)server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  int port() const { return port_; }
  // Gives a copy made under the lock. It is empty until a callback arrives, which the
  // browser-login tests use to show that the tool received nothing.
  std::string token() {
    std::lock_guard lock(mu_);
    return token_;
  }
  std::string path() {
    std::lock_guard lock(mu_);
    return path_;
  }

 private:
  std::mutex mu_;
  std::string token_, path_;
  int port_ = 0;
  // Declared last so that it is built after the mutex and strings its handler uses, and destroyed
  // before them. Moving it up would let the handler outlive those members.
  http::Server server_;
};

struct Problem {
  int status = 0;
  std::string code, title, detail;
};

// Parsing is told not to throw, so a body that is not JSON gives a Problem with the status and
// empty texts. A test can then call this on whatever answer it got.
Problem ProblemOf(const httpclient::Response& r) {
  Problem p{r.status};
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_object()) {
    p.code = j.value("code", "");
    p.title = j.value("title", "");
    p.detail = j.value("detail", "");
  }
  return p;
}

// Reads the claims without checking the signature, so a test can look at what the server put in.
// Whether the value is accepted has to be shown by sending it back.
SessionClaims DecodeUnchecked(const std::string& signed_value) {
  auto json = crypto::Base64UrlDecode(signed_value.substr(0, signed_value.find('.'))).value();
  auto j = nlohmann::json::parse(json);
  // The default for x is int64_t because value() returns the type of its default; a plain 0 would
  // make the expiry an int.
  SessionClaims s{j.value("u", ""), j.value("e", ""), j.value("r", ""), j.value("x", int64_t{0}),
                  j.value("k", "")};
  // Sessions without a kind have four keys and the others five, so an unexpected extra claim is
  // noticed as well.
  EXPECT_EQ(j.size(), s.kind.empty() ? 4u : 5u) << json;
  return s;
}

httpclient::Request Req(std::string method, std::string url,
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string body = {}) {
  httpclient::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  r.body = std::move(body);
  return r;
}

class SignInTest : public ::testing::Test {
 protected:
  // The server is created here, once ops_ and provider_ exist, because it is handed both. The
  // fixture is new for each test, so switches, users and request counts do not carry over.
  void SetUp() override { steerd_ = std::make_unique<SteerdUnderTest>(ops_, "oidc", &provider_); }

  // A browser login from the start to the console's page.
  httpclient::Response BrowserLogin(Browser& b) {
    auto r = b.Get(steerd_->Base() + "/v1/auth/login");
    EXPECT_TRUE(r) << r.error().Message();
    // On a transport error the failure is recorded and an empty response returned, so callers can
    // go on to their own checks without reading a missing value.
    return r ? *r : httpclient::Response{};
  }

  api::Operations ops_;  // every operation answers 501 once it is reached
  FakeOidcProvider provider_;
  // Declared after ops_ and provider_ so that it is destroyed first, while the objects it was
  // given still exist.
  std::unique_ptr<SteerdUnderTest> steerd_;
};

TEST_F(SignInTest, BrowserLoginGivesASessionThatWorksAsCookieAndBearer) {
  Browser b;
  // Taken before the login, so that the expiry can be held between two readings of the clock
  // without allowing a guessed delay.
  int64_t before = UnixNow();
  auto landed = BrowserLogin(b);
  EXPECT_EQ(landed.status, 200);
  EXPECT_EQ(landed.body, "console");
  ASSERT_EQ(b.hops().size(), 4u);  // login, provider, callback, console
  EXPECT_EQ(b.hops()[0].status, 302);
  EXPECT_TRUE(b.hops()[1].url.starts_with(provider_.issuer()));
  // A copy rather than a reference, because the same browser sends more requests before this URL
  // is replayed and its hop list may change.
  const Browser::Hop callback = b.hops()[2];
  EXPECT_EQ(UrlPath(callback.url), "/v1/auth/callback");
  EXPECT_EQ(callback.location, "/");

  // The flow cookies are cleared, the session set.
  std::string session_line;
  for (const auto& line : callback.set_cookies) {
    if (line.starts_with("steerd_session=")) session_line = line;
  }
  ASSERT_FALSE(session_line.empty());
  EXPECT_NE(session_line.find("; Path=/; Expires="), std::string::npos) << session_line;
  EXPECT_NE(session_line.find("; Secure; HttpOnly; SameSite=Lax"), std::string::npos);
  for (auto name :
       {"steerd_oidc_state", "steerd_oidc_nonce", "steerd_oidc_verifier", "steerd_oidc_cli"}) {
    EXPECT_FALSE(b.Cookie(name)) << name;
  }
  auto cookie = b.Cookie("steerd_session");
  ASSERT_TRUE(cookie);
  SessionClaims s = DecodeUnchecked(*cookie);
  EXPECT_EQ(s.username, "alice");
  EXPECT_EQ(s.email, "alice@example.test");
  EXPECT_EQ(s.role, "operator");
  EXPECT_EQ(s.kind, "");
  // A browser session lasts 43'200 seconds, or 12 hours, counted from the moment of sign-in. That
  // moment lies between before and the present, hence the two bounds.
  EXPECT_GE(s.expiry, before + 43'200);
  EXPECT_LE(s.expiry, UnixNow() + 43'200);

  auto me = b.Get(steerd_->Base() + "/v1/auth/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(me->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(me->body, R"({"email":"alice@example.test","role":"operator","username":"alice"})"
                      "\n");

  // A guarded operation is reached with the cookie, with the token as bearer,
  // and refused with neither.
  auto with_cookie = b.Get(steerd_->Base() + "/v1/tenants");
  ASSERT_TRUE(with_cookie);
  // 501 is the good result in these tests: the request passed the session and role checks and
  // reached the operation, which has no implementation here. A refusal would be 401 or 403.
  EXPECT_EQ(with_cookie->status, 501);
  Browser stranger;
  auto bearer = stranger.Send(
      Req("GET", steerd_->Base() + "/v1/tenants", {{"Authorization", "Bearer " + *cookie}}));
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->status, 501);
  auto none = stranger.Get(steerd_->Base() + "/v1/tenants");
  ASSERT_TRUE(none);
  Problem p = ProblemOf(*none);
  EXPECT_EQ(p.status, 401);
  EXPECT_EQ(p.code, "unauthorized");
  EXPECT_EQ(p.detail, "operator session required: sign in, or run `vyrctl login`");

  // A replayed callback finds no flow cookies.
  auto replay = b.Get(callback.url, false);
  ASSERT_TRUE(replay);
  EXPECT_EQ(ProblemOf(*replay).code, "invalid_state");

  // Logging out clears the cookie; the copied value stays valid as a token.
  auto out = b.Send(Req("POST", steerd_->Base() + "/v1/auth/logout"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  EXPECT_FALSE(b.Cookie("steerd_session"));
  auto after = b.Get(steerd_->Base() + "/v1/auth/me");
  // The current-user route words its refusal differently from the guarded operations above, so the
  // two 401 answers can be told apart by their detail.
  EXPECT_EQ(after->status, 401);
  EXPECT_EQ(ProblemOf(*after).detail, "no active operator session");
}

TEST_F(SignInTest, CommandLineLoginHandsATokenToTheLoopbackListener) {
  CliListener cli;
  Browser b;
  int64_t before = UnixNow();
  auto r = b.Get(steerd_->Base() + "/v1/auth/cli?redirect_port=" + std::to_string(cli.port()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(cli.path(), "/callback");
  ASSERT_EQ(b.hops().size(), 4u);
  EXPECT_TRUE(b.hops()[2].location.starts_with("http://127.0.0.1:" + std::to_string(cli.port()) +
                                               "/callback?token="));
  // The token goes to the tool alone; a command-line login does not sign the browser in as a side
  // effect.
  EXPECT_FALSE(b.Cookie("steerd_session"));

  std::string token = cli.token();
  SessionClaims s = DecodeUnchecked(token);
  EXPECT_EQ(s.kind, "cli");
  EXPECT_EQ(s.role, "operator");
  // A command-line token lasts 2'592'000 seconds, which is 30 days of 86'400, against 12 hours for
  // a browser session. The two clock readings bound it in the same way.
  EXPECT_GE(s.expiry, before + 2'592'000);
  EXPECT_LE(s.expiry, UnixNow() + 2'592'000);

  Browser tool;
  auto me = tool.Send(
      Req("GET", steerd_->Base() + "/v1/auth/me", {{"Authorization", "Bearer " + token}}));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->body, R"({"email":"alice@example.test","role":"operator","username":"alice"})"
                      "\n");
  // The token changes things from anywhere: bearer requests carry no ambient
  // credential.
  auto post =
      tool.Send(Req("POST", steerd_->Base() + "/v1/reconcile",
                    {{"Authorization", "Bearer " + token}, {"Origin", "https://evil.test"}}));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 501);
}

TEST_F(SignInTest, ABrowserLoginAfterAnAbandonedCommandLineLoginStaysABrowserLogin) {
  CliListener cli;
  Browser b;
  // The command-line login stops at the provider.
  auto started =
      b.Get(steerd_->Base() + "/v1/auth/cli?redirect_port=" + std::to_string(cli.port()), false);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 302);
  // Keeps the signed record that ties this browser to the tool's port, to be put back into a
  // second browser below.
  auto abandoned = b.Cookie("steerd_oidc_cli");
  ASSERT_TRUE(abandoned);

  auto landed = BrowserLogin(b);
  EXPECT_EQ(landed.body, "console");
  // A session cookie here and no token at the listener together show that the second login ended
  // as a browser login.
  EXPECT_TRUE(b.Cookie("steerd_session"));
  EXPECT_EQ(cli.token(), "");

  // Even a browser that kept the old record (the clearing lost) finishes as
  // a browser login: the record belongs to the other login's state.
  Browser stubborn;
  auto begun = stubborn.Get(steerd_->Base() + "/v1/auth/login", false);
  ASSERT_TRUE(begun);
  // Put in place after the new login has begun, so the answer that clears the record cannot remove
  // it. The path is that of the flow cookies, so the browser sends it along to the callback.
  stubborn.SetCookie("steerd_oidc_cli", *abandoned, "/v1/auth/");
  auto at_provider = stubborn.Get(begun->headers.Get("Location").data(), true);
  ASSERT_TRUE(at_provider);
  EXPECT_EQ(at_provider->body, "console");
  EXPECT_TRUE(stubborn.Cookie("steerd_session"));
  EXPECT_EQ(cli.token(), "");
}

TEST_F(SignInTest, RedirectPortRule) {
  // 0 and 65536 sit just outside the range, and 80x shows that trailing characters are not ignored
  // to give 80.
  for (std::string bad : {"0", "65536", "abc", "", "-1", "80x"}) {
    Browser b;
    std::string url = steerd_->Base() + "/v1/auth/cli";
    // The blank entry stands for leaving the parameter out altogether, which must be refused like
    // a bad value.
    if (!bad.empty()) url += "?redirect_port=" + bad;
    auto r = b.Get(url, false);
    ASSERT_TRUE(r);
    Problem p = ProblemOf(*r);
    EXPECT_EQ(p.status, 400) << bad;
    EXPECT_EQ(p.code, "invalid_redirect_port");
    EXPECT_EQ(p.title, "Invalid redirect port");
    EXPECT_EQ(p.detail, "redirect_port must be a loopback port between 1 and 65535");
  }
  // Decoded, these are " 65535 ", "+8080" and "1": spaces around the number and a leading plus are
  // accepted, and both ends of the range count as valid. The plus is escaped because a bare one in
  // a query can be read as a space.
  for (std::string good : {"%2065535%20", "%2B8080", "1"}) {
    Browser b;
    auto r = b.Get(steerd_->Base() + "/v1/auth/cli?redirect_port=" + good, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302) << good;
    EXPECT_TRUE(b.Cookie("steerd_oidc_cli")) << good;
  }
}

TEST_F(SignInTest, EveryRefusalOfTheCallback) {
  // Each case names the one provider switch it needs and leaves the others at their defaults, so
  // the expected refusal has a single cause.
  struct Case {
    std::string name;
    FakeOidcSwitches switches;
    FakeOidcUser user;
    int status;
    std::string code;
    std::string detail;
  };
  FakeOidcUser alice;
  FakeOidcUser stranger = alice;
  stranger.preferred_username = "mallory";
  stranger.email = "alice";  // an allowed name as e-mail opens nothing
  FakeOidcUser shouting = alice;
  shouting.preferred_username = "Alice";
  // The status says where the fault lies: 400 for a callback without a code, 502 when the provider
  // fails or leaves out the ID token, 401 for an ID token that does not verify, and 403 for a
  // genuine user who is not on the list. The four verification cases share one code and detail, so
  // the answer does not say which check failed.
  std::vector<Case> cases = {
      {"provider declined",
       {.deny_authorization = true},
       alice,
       400,
       "missing_code",
       "authorization code missing"},
      {"token endpoint fails",
       {.failing_endpoint = "token"},
       alice,
       502,
       "token_exchange_failed",
       "could not exchange authorization code"},
      {"no id token",
       {.missing_id_token = true},
       alice,
       502,
       "no_id_token",
       "token response had no id_token"},
      {"wrong audience",
       {.wrong_audience = true},
       alice,
       401,
       "invalid_id_token",
       "ID token verification failed"},
      {"wrong issuer",
       {.wrong_issuer = true},
       alice,
       401,
       "invalid_id_token",
       "ID token verification failed"},
      {"expired",
       {.expired = true},
       alice,
       401,
       "invalid_id_token",
       "ID token verification failed"},
      {"stray key",
       {.bad_signature = true},
       alice,
       401,
       "invalid_id_token",
       "ID token verification failed"},
      {"bad nonce", {.bad_nonce = true}, alice, 401, "invalid_nonce", "ID token nonce mismatch"},
      {"not on the allow-list",
       {},
       stranger,
       403,
       "not_an_operator",
       "your account is not on the control-plane operator allowlist"},
      {"letter case differs",
       {},
       shouting,
       403,
       "not_an_operator",
       "your account is not on the control-plane operator allowlist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The provider is shared by the whole loop, so both its switches and its user are set anew in
    // each round. The new Browser likewise starts without cookies from the case before.
    provider_.SetSwitches(c.switches);
    provider_.SetUser(c.user);
    Browser b;
    auto r = b.Get(steerd_->Base() + "/v1/auth/login");
    ASSERT_TRUE(r) << r.error().Message();
    // The last hop must be the callback itself: a refusal is answered there and does not redirect
    // to the console.
    ASSERT_EQ(UrlPath(b.hops().back().url), "/v1/auth/callback");
    Problem p = ProblemOf(*r);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.code, c.code);
    if (!c.detail.empty()) {
      EXPECT_EQ(p.detail, c.detail);
    }
    EXPECT_FALSE(b.Cookie("steerd_session"));
    // Past the state checks the flow is over either way.
    EXPECT_FALSE(b.Cookie("steerd_oidc_state"));
  }

  // Spaces around an allowed name still sign in; an unverified e-mail too.
  FakeOidcUser padded = alice;
  padded.preferred_username = "  alice ";
  padded.email_verified = false;
  provider_.SetSwitches({});
  provider_.SetUser(padded);
  Browser b;
  EXPECT_EQ(BrowserLogin(b).body, "console");
  // The trimmed name goes into the session, so "  alice " and "alice" are the same actor
  // afterwards.
  EXPECT_EQ(DecodeUnchecked(*b.Cookie("steerd_session")).username, "alice");
}

TEST_F(SignInTest, StateVerifierAndNonceChecksComeFirstAndKeepTheFlowCookies) {
  struct Case {
    std::string name;
    // Runs after the provider has approved and before the callback is requested. It may alter the
    // browser's cookies or the URL, so each case breaks one thing in a login that would otherwise
    // succeed.
    std::function<void(Browser&, std::string& callback_url)> spoil;
    std::string detail;
  };
  std::vector<Case> cases = {
      {"state differs by one character",
       [](Browser&, std::string& url) {
         std::string state = UrlQueryValue(url, "state");
         std::string other = state;
         // Changes only the last character and keeps the length, so a comparison of lengths or
         // beginnings would not notice. Choosing B when it is already A makes sure there is a
         // difference.
         other.back() = other.back() == 'A' ? 'B' : 'A';
         url.replace(url.find(state), state.size(), other);
       },
       "state mismatch or expired login attempt"},
      {"empty state cookie",
       [](Browser& b, std::string&) { b.SetCookie("steerd_oidc_state", "", "/v1/auth/"); },
       "state mismatch or expired login attempt"},
      {"no verifier",
       [](Browser& b, std::string&) { b.SetCookie("steerd_oidc_verifier", "", "/v1/auth/"); },
       "missing PKCE verifier"},
      {"no nonce",
       [](Browser& b, std::string&) { b.SetCookie("steerd_oidc_nonce", "", "/v1/auth/"); },
       "missing nonce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b;
    auto begun = b.Get(steerd_->Base() + "/v1/auth/login", false);
    ASSERT_TRUE(begun);
    // Approval at the provider, stopping before the callback.
    auto approved = b.Get(std::string(begun->headers.Get("Location")), false);
    ASSERT_TRUE(approved);
    // An own string, since the spoil functions edit it in place.
    std::string callback_url(approved->headers.Get("Location"));
    // Remembered per case because the provider counts token requests over the whole loop.
    int exchanges = provider_.token_requests();
    c.spoil(b, callback_url);
    auto r = b.Get(callback_url, false);
    ASSERT_TRUE(r);
    Problem p = ProblemOf(*r);
    EXPECT_EQ(p.status, 400);
    EXPECT_EQ(p.code, "invalid_state");
    EXPECT_EQ(p.title, "Invalid state");
    EXPECT_EQ(p.detail, c.detail);
    // No Set-Cookie means that the flow cookies stay, so a stray callback cannot end a login still
    // in progress. Refusals after these checks do clear them.
    EXPECT_FALSE(r->headers.Has("Set-Cookie"));
    // An unchanged count shows that the check came before the exchange, so the authorization code
    // was not sent to the token endpoint.
    EXPECT_EQ(provider_.token_requests(), exchanges);
  }
}

TEST_F(SignInTest, ForgedExpiredAndWrongPurposeValuesAreNoSession) {
  // The key the server under test uses, so the cases signed with it can be refused only for their
  // content or purpose.
  std::string key(kTestSessionKey);
  int64_t now = UnixNow();
  std::string good = auth::SignSession({"alice", "", "operator", now + 600, ""}, key);
  std::string forged = good;
  // Flipping the lowest bit always gives a different character. It may also leave the base64url
  // alphabet, as A becomes @, and that has to be refused just the same.
  forged[forged.find('.') + 1] ^= 1;
  struct Case {
    std::string name, value;
  } cases[] = {
      {"forged", forged},
      {"other secret",
       auth::SignSession({"alice", "", "operator", now + 600, ""}, "another secret")},
      {"expired", auth::SignSession({"alice", "", "operator", now, ""}, key)},
      {"login record", auth::SignCliFlow({4242, now + 600, "s"}, key)},
      {"no role", auth::SignSession({"alice", "", "", now + 600, ""}, key)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b;
    // The value is tried as a cookie here and as a bearer token further down, since both ways must
    // come to the same verdict.
    b.SetCookie("steerd_session", c.value);
    EXPECT_EQ(b.Get(steerd_->Base() + "/v1/tenants")->status, 401);
    EXPECT_EQ(b.Get(steerd_->Base() + "/v1/auth/me")->status, 401);
    Browser tool;
    EXPECT_EQ(tool.Send(Req("GET", steerd_->Base() + "/v1/tenants",
                            {{"Authorization", "Bearer " + c.value}}))
                  ->status,
              401);
    // A bad cookie does not hide a good token.
    EXPECT_EQ(
        b.Send(Req("GET", steerd_->Base() + "/v1/tenants", {{"Authorization", "Bearer " + good}}))
            ->status,
        501);
  }
}

TEST_F(SignInTest, CookieSessionsChangeNothingFromAnotherOrigin) {
  Browser b;
  BrowserLogin(b);
  ASSERT_TRUE(b.Cookie("steerd_session"));
  std::string url = steerd_->Base() + "/v1/reconcile";
  // The answer is 403 and not 401 because the session itself is good; only the origin of the
  // request is refused.
  auto cross = b.Send(Req("POST", url, {{"Origin", "https://evil.test"}}));
  Problem p = ProblemOf(*cross);
  EXPECT_EQ(p.status, 403);
  EXPECT_EQ(p.code, "forbidden");
  EXPECT_EQ(b.Send(Req("POST", url))->status, 403);  // neither Origin nor Sec-Fetch-Site
  EXPECT_EQ(b.Send(Req("POST", url, {{"Sec-Fetch-Site", "cross-site"}}))->status, 403);
  // Base() is the address the browser also puts in Host, port included, so the two match and the
  // operation is reached.
  EXPECT_EQ(b.Send(Req("POST", url, {{"Origin", steerd_->Base()}}))->status, 501);
  EXPECT_EQ(b.Send(Req("POST", url, {{"Sec-Fetch-Site", "same-origin"}}))->status, 501);
  // Reading stays open to the cookie from anywhere.
  EXPECT_EQ(b.Send(Req("GET", steerd_->Base() + "/v1/tenants", {{"Origin", "https://evil.test"}}))
                ->status,
            501);
}

// Logging out works without a session and still sends the clearing cookie, so repeating it does no
// harm.
TEST_F(SignInTest, LogoutWithoutCookieAndTheRoutersOwnAnswers) {
  Browser b;
  auto out = b.Send(Req("POST", steerd_->Base() + "/v1/auth/logout"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  // Max-Age=0 makes the browser drop the cookie, but only if the name and path are those it was
  // set with. Path=/ must therefore stay the same as at sign-in.
  EXPECT_EQ(out->headers.Get("Set-Cookie"),
            "steerd_session=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax");
  // A known path with the wrong method gives 405 and an unknown one 404, not 401, even though this
  // browser has no session.
  EXPECT_EQ(b.Get(steerd_->Base() + "/v1/auth/logout")->status, 405);
  EXPECT_EQ(b.Get(steerd_->Base() + "/v1/auth/nothing")->status, 404);
}

// A failed discovery is not remembered: each of the three paths asks the provider again, and once
// it answers, login works without a restart. A successful one is kept, so the last login adds no
// request and the count stays at 3 + 1 = 4.
TEST(SignInProvider, DiscoveryFailureAnswers502UntilTheProviderAnswers) {
  api::Operations ops;
  FakeOidcProvider provider;
  // Set before the server is built, so that discovery fails whenever the server first asks for it.
  provider.SetSwitches({.failing_endpoint = "discovery"});
  SteerdUnderTest steerd(ops, "oidc", &provider);
  for (std::string path :
       {"/v1/auth/login", "/v1/auth/cli?redirect_port=9000", "/v1/auth/callback"}) {
    Browser b;
    auto r = b.Get(steerd.Base() + path, false);
    ASSERT_TRUE(r);
    Problem p = ProblemOf(*r);
    EXPECT_EQ(p.status, 502) << path;
    EXPECT_EQ(p.code, "oidc_unavailable");
    EXPECT_EQ(p.detail, "identity provider discovery failed");
  }
  provider.SetSwitches({});
  Browser b;
  auto r = b.Get(steerd.Base() + "/v1/auth/login");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "console");
  Browser again;
  (void)again.Get(steerd.Base() + "/v1/auth/login");  // only the discovery count matters
  EXPECT_EQ(provider.discovery_requests(), 4);  // three failures, then one kept
}

// The factory stands in for a provider that does not answer, and the promise decides when it gives
// up. One request is parked inside it while three more are timed from the test thread.
TEST(SignInProvider, AHangingProviderHoldsUpOnlyTheRequestThatAskedIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> discoveries{0};
  auth::AuthConfig config;
  config.issuer = "http://127.0.0.1:9";
  config.session_secret = std::string(kTestSessionKey);
  auto auth = std::make_shared<const auth::Authenticator>(
      auth::AuthSettings{"oidc", config.session_secret, nullptr});
  // Waits in steps of 10 milliseconds so that it ends on the release or when the request's context
  // is done. It captures locals by reference, so those have to be declared before the server and
  // outlive it.
  auth::OidcClientFactory hanging = [&](const Context& ctx,
                                       const auth::AuthConfig&) -> Result<oidc::Client> {
    ++discoveries;
    while (!ctx.Done() &&
           released.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    return Fail("the provider never answered");
  };
  http::Server server(auth::SignInHandler({config, auth, hanging}));
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Start();
  std::string base = "http://" + server.Addresses().at(0);

  // The request needs its own thread because it blocks until the release. With a deferred launch
  // it would start only at first.get(), and the wait below would find no discovery.
  auto first = std::async(std::launch::async, [&] {
    Browser b;
    return b.Get(base + "/v1/auth/login", false);
  });
  // Waits up to 500 times 10 milliseconds, 5 seconds, for the first request to be inside the
  // factory. Without this one of the later requests could be the one that starts discovery, and
  // would hang.
  for (int i = 0; i < 500 && discoveries == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(discoveries, 1);
  // Others are not queued behind the discovery in progress.
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    Browser b;
    auto r = b.Get(base + "/v1/auth/login", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(ProblemOf(*r).code, "oidc_unavailable");
    // The release comes only after this loop, so a request queued behind the discovery could not
    // finish in time. The 2 seconds leave room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  release.set_value();
  auto r = first.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  // Still one: the three quick answers did not start discoveries of their own, and the first
  // request did not try again after its failure.
  EXPECT_EQ(discoveries, 1);
  (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

// With sign-in off and no provider, requests act as the user dev with the role admin. The unusable
// cookie is ignored instead of giving 401, and a POST from a foreign origin passes because no
// cookie session is involved.
TEST(SignInDevelopmentMode, MeAnswersTheDevelopmentPrincipalAndLoginIsUnavailable) {
  api::Operations ops;
  SteerdUnderTest steerd(ops, "off", nullptr);
  Browser b;
  b.SetCookie("steerd_session", "garbage");
  auto me = b.Get(steerd.Base() + "/v1/auth/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(me->body, R"({"email":"","role":"admin","username":"dev"})"
                      "\n");
  EXPECT_EQ(b.Send(Req("POST", steerd.Base() + "/v1/reconcile", {{"Origin", "https://evil.test"}}))
                ->status,
            501);
  // There is no provider to send the browser to, so login gives the same code as a failed
  // discovery.
  EXPECT_EQ(ProblemOf(*b.Get(steerd.Base() + "/v1/auth/login", false)).code, "oidc_unavailable");
  // Probes answer without a session in every mode.
  EXPECT_EQ(b.Get(steerd.Base() + "/livez")->status, 200);
}

// Sign-in is on here and the browser has no cookie, so whatever gets through does so because of
// the operation's public class.
TEST(SignInProbes, PublicOperationsNeedNoSession) {
  api::Operations ops;
  FakeOidcProvider provider;
  SteerdUnderTest steerd(ops, "oidc", &provider);
  Browser b;
  EXPECT_EQ(b.Get(steerd.Base() + "/livez")->status, 200);
  // A self-service operation reaches its own token check.
  auto self =
      b.Send(Req("GET", steerd.Base() + "/v1/self/backups", {{"X-Vyr-Control-Token", "t"}}));
  ASSERT_TRUE(self);
  // 501 instead of 401 shows that the operation was reached without an operator session being
  // asked for.
  EXPECT_EQ(self->status, 501);
}

}  // namespace
}  // namespace steerd::testing
