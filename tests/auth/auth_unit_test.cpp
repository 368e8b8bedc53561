// Signed values, the session of a request, the operation classes and the
// role check, the sign-in settings and the audit listing's paging rules.

#include <gtest/gtest.h>

#include <map>

#include "api/routes.h"
#include "auth/config.h"
#include "auth/cookies.h"
#include "auth/middleware.h"
#include "auth/principal.h"
#include "auth/signed.h"
#include "crypto/encoding.h"

namespace steerd::auth {
namespace {

// Exercises the signing and checking of session and login-flow values, the choice of a session
// from a request, the middleware's access decision for each route, and the resolving of sign-in
// settings. Time is passed in as kNow, so expiry is tested to the second without a real clock.
// Tests sign values under kKey, put them in headers through RequestWith and run the middleware
// through Call, which reports what happened in an Outcome. No server or network is involved.
constexpr int64_t kNow = 1'800'000'000;
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Headers go in with Add rather than Set, so a name given twice stays as two lines, which the case
// with two Cookie headers needs. Host is filled in because the same-origin rule compares Origin
// with it.
http::Request RequestWith(std::vector<std::pair<std::string, std::string>> headers,
                          std::string method = "GET") {
  http::Request r;
  r.method = std::move(method);
  r.headers.Set("Host", "cp.example.test");
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

// The signature covers the exact text, so the order u, e, r, x is part of the format. The key k is
// written last, and left out for a session without a kind.
TEST(SignedValue, SessionJsonKeepsItsKeyOrder) {
  SessionClaims browser{"alice", "a@x.test", "operator", kNow + 5, ""};
  EXPECT_EQ(SessionJson(browser), R"({"u":"alice","e":"a@x.test","r":"operator","x":1800000005})");
  browser.kind = "cli";
  EXPECT_EQ(SessionJson(browser),
            R"({"u":"alice","e":"a@x.test","r":"operator","x":1800000005,"k":"cli"})");
}

TEST(SignedValue, RoundTripsAndHasItsForm) {
  SessionClaims s{"alice", "a@x.test", "operator", kNow + 60, "cli"};
  std::string v = SignSession(s, kKey);
  size_t dot = v.find('.');
  ASSERT_NE(dot, std::string::npos);
  // The signature is 32 bytes in unpadded base64url: ten groups of 3 bytes give 40 characters and
  // the last 2 bytes give 3 more, 43 in all.
  EXPECT_EQ(v.size() - dot - 1, 43u);
  // The part before the dot is the JSON merely encoded, so whoever holds the value can read the
  // claims. The signature protects them from change, not from being seen.
  EXPECT_EQ(*crypto::Base64UrlDecode(v.substr(0, dot)), SessionJson(s));
  auto back = VerifySession(v, kKey, kNow);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
}

TEST(SignedValue, RefusesForgedExpiredAndMalformedValues) {
  SessionClaims s{"alice", "", "operator", kNow + 1, ""};
  std::string good = SignSession(s, kKey);
  size_t dot = good.find('.');
  std::string flipped = good;
  // Swaps to B when the character is already A, so the value surely differs. The first character
  // is used because its 6 bits all count; the last of the 43 carries 2 spare bits, and changing
  // only those would leave the decoded bytes as they were.
  flipped[dot + 1] = flipped[dot + 1] == 'A' ? 'B' : 'A';
  // A payload claiming the admin role, joined to the dot and signature that were made for alice's
  // payload.
  std::string other_payload =
      crypto::Base64UrlEncode(SessionJson({"mallory", "", "admin", kNow + 99, ""})) +
      good.substr(dot);

  // The good value expires at kNow + 1. It passes at kNow and is refused at kNow + 1, so a session
  // is valid only while the current time is strictly before its expiry.
  struct Case {
    std::string name;
    std::string value;
    std::string key;
    int64_t now;
  } cases[] = {
      {"signature changed", flipped, kKey, kNow},
      {"payload swapped", other_payload, kKey, kNow},
      {"other secret", good, "another secret", kNow},
      {"empty secret", SignSession(s, ""), "", kNow},
      {"expiry equals now", good, kKey, kNow + 1},
      {"expired", good, kKey, kNow + 100},
      {"no dot", good.substr(0, dot), kKey, kNow},
      {"padded signature", good + "=", kKey, kNow},
      {"outside the alphabet", good.substr(0, good.size() - 1) + "+", kKey, kNow},
      {"empty", "", kKey, kNow},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(VerifySession(c.value, c.key, c.now)) << c.name;
  }
  EXPECT_TRUE(VerifySession(good, kKey, kNow)) << "the unchanged value";
}

// Both values are signed with the same key and have ten minutes left, so neither the key nor the
// time can tell them apart. Each verifier has to recognise its own kind of value.
TEST(SignedValue, AValueOfOnePurposeNeverPassesAsAnother) {
  std::string flow = SignCliFlow({4242, kNow + 600, "state"}, kKey);
  EXPECT_FALSE(VerifySession(flow, kKey, kNow));
  EXPECT_TRUE(VerifyCliFlow(flow, kKey, kNow));
  std::string session = SignSession({"alice", "", "operator", kNow + 600, ""}, kKey);
  EXPECT_FALSE(VerifyCliFlow(session, kKey, kNow));
}

// These values have good signatures and a minute left, so the claims alone decide. A correct
// signature does not help a role outside the known names, such as root.
TEST(SignedValue, ASessionMustNameAUserAndAKnownRole) {
  EXPECT_FALSE(VerifySession(SignSession({"", "", "operator", kNow + 60, ""}, kKey), kKey, kNow));
  EXPECT_FALSE(VerifySession(SignSession({"alice", "", "", kNow + 60, ""}, kKey), kKey, kNow));
  EXPECT_FALSE(VerifySession(SignSession({"alice", "", "root", kNow + 60, ""}, kKey), kKey, kNow));
  EXPECT_TRUE(VerifySession(SignSession({"alice", "", "viewer", kNow + 60, ""}, kKey), kKey, kNow));
}

// The port is checked on verification even though it is signed: 0 and 70000 fall outside 1 to
// 65535. As with sessions, an expiry equal to now is refused and one second later is accepted.
TEST(SignedValue, CliFlowChecksPortAndExpiry) {
  EXPECT_FALSE(VerifyCliFlow(SignCliFlow({0, kNow + 60, "s"}, kKey), kKey, kNow));
  EXPECT_FALSE(VerifyCliFlow(SignCliFlow({70000, kNow + 60, "s"}, kKey), kKey, kNow));
  EXPECT_FALSE(VerifyCliFlow(SignCliFlow({8080, kNow, "s"}, kKey), kKey, kNow));
  auto ok = VerifyCliFlow(SignCliFlow({8080, kNow + 1, "s"}, kKey), kKey, kNow);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->port, 8080);
  EXPECT_EQ(ok->state, "s");
}

// The scheme matches in any letter case and spaces around the token are dropped, so "bearer  tok "
// gives "tok". Another scheme or a missing header gives an empty string, not an error, so callers
// read empty as no token.
TEST(RequestSession, BearerTokenForms) {
  std::map<std::string, std::string> cases = {
      {"Bearer ", ""},   {"Bearer", ""}, {"bearer  tok ", "tok"}, {"BEARER abc.def", "abc.def"},
      {"Basic abc", ""},
  };
  for (const auto& [header, want] : cases) {
    EXPECT_EQ(BearerToken(RequestWith({{"Authorization", header}})), want) << header;
  }
  EXPECT_EQ(BearerToken(RequestWith({})), "");
}

TEST(RequestSession, CookieFirstThenBearerToken) {
  // The lambda is the authenticator's clock, which makes the session expiring at kNow count as
  // expired below.
  Authenticator auth({"oidc", kKey, [] { return kNow; }});
  std::string cookie_session = SignSession({"cookie-user", "", "operator", kNow + 60, ""}, kKey);
  std::string bearer_session = SignSession({"token-user", "", "operator", kNow + 60, "cli"}, kKey);
  std::string expired = SignSession({"old", "", "operator", kNow, ""}, kKey);

  auto both = auth.SessionFromRequest(RequestWith({{"Cookie", "steerd_session=" + cookie_session},
                                                   {"Authorization", "Bearer " + bearer_session}}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->session.username, "cookie-user");
  EXPECT_TRUE(both->from_cookie);

  // An expired cookie does not end the search: the bearer token is tried next. from_cookie must
  // then be false, because the same-origin check applies to cookie sessions and not to bearer
  // ones.
  auto fallback =
      auth.SessionFromRequest(RequestWith({{"Cookie", "a=b; steerd_session=" + expired},
                                           {"Authorization", "Bearer " + bearer_session}}));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->session.username, "token-user");
  EXPECT_FALSE(fallback->from_cookie);

  // Only the first cookie of the name counts.
  EXPECT_FALSE(auth.SessionFromRequest(RequestWith(
      {{"Cookie", "steerd_session=" + expired}, {"Cookie", "steerd_session=" + cookie_session}})));
  EXPECT_FALSE(auth.SessionFromRequest(RequestWith({})));
}

// Origin decides whenever it is present, so a foreign Origin loses even next to Sec-Fetch-Site:
// same-origin. Without Origin, only the value same-origin passes, and same-site does not. The host
// is compared as a whole and without regard to letter case, and with neither header the answer is
// false.
TEST(RequestSession, SameOriginRule) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool same;
  } cases[] = {
      {{{"Origin", "https://cp.example.test"}}, true},
      {{{"Origin", "http://CP.example.test"}}, true},
      {{{"Origin", "https://evil.example.test"}}, false},
      {{{"Origin", "https://cp.example.test.evil.test"}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Origin", "https://evil.test"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string what;
    for (auto& [k, v] : c.headers) what += k + ": " + v + "; ";
    EXPECT_EQ(SameOrigin(RequestWith(c.headers)), c.same) << what;
  }
}

// Calls the middleware around one operation as the dispatcher does and says
// whether the operation ran, with whom, or what refused it.
struct Outcome {
  bool ran = false;
  // Null both when the operation was refused and when it ran without a principal, as public ones
  // do, so read it together with ran.
  std::shared_ptr<const Principal> principal;
  // Stays 0 when the middleware returned no refusal.
  int status = 0;
  std::string detail;
};

// A refusal comes back as a ProblemResponse inside the returned any, while the fake operation
// returns an empty any. A value being present therefore means that the middleware stopped the
// request.
Outcome Call(const Authenticator& auth, std::string_view operation, const http::Request& base) {
  Outcome out;
  api::StrictHandlerFunc op = [&out](const api::RequestContext& ctx, http::ResponseWriter&,
                                     http::Request&, std::any) -> Result<std::any> {
    out.ran = true;
    out.principal = PrincipalOf(ctx);
    return std::any();
  };
  auto mw = AuthMiddleware(std::make_shared<Authenticator>(auth));
  // The middleware takes a mutable request, so it works on a copy and the caller's request can be
  // used again.
  http::Request r = base;
  // The outcome is read from the return value, so this writer only has to satisfy the interface
  // and may drop what is written.
  struct NullWriter : http::ResponseWriter {
    http::Headers h;
    http::Headers& Header() override { return h; }
    void WriteHeader(int) override {}
    Status Write(std::string_view) override { return {}; }
    Status Flush() override { return {}; }
    bool HeaderWritten() const override { return false; }
    int StatusCode() const override { return 0; }
    void Abort() override {}
    void CloseAfterResponse() override {}
  } w;
  auto answer = mw(op, operation)(api::RequestContext(), w, r, std::any());
  EXPECT_TRUE(answer);
  if (answer && answer->has_value()) {
    // The cast to a reference throws if the answer holds some other type, which fails the test
    // instead of passing unnoticed.
    auto& p = std::any_cast<api::ProblemResponse&>(*answer);
    out.status = p.problem.status;
    out.detail = p.problem.detail.value_or("");
  }
  return out;
}

TEST(OperationClasses, EveryOperationOfTheRouteTableHasItsClass) {
  int counts[4] = {};
  for (const auto& route : api::RouteTable()) {
    OperationAccess a = AccessOf(route.operation);
    if (a.access == AccessClass::kPublic) ++counts[0];
    if (a.access == AccessClass::kAnyPrincipal) ++counts[1];
    if (a.access == AccessClass::kRole && a.role == "viewer") ++counts[2];
    if (a.access == AccessClass::kRole && a.role == "operator") ++counts[3];
  }
  // The four groups add up to the table: 14 + 8 + 1 + 36 = 59. No route falls outside them, for
  // example into a class that needs admin. Adding a route or moving one to another class means
  // changing these numbers on purpose.
  EXPECT_EQ(counts[0], 14);
  EXPECT_EQ(counts[1], 8);
  EXPECT_EQ(counts[2], 1);
  EXPECT_EQ(counts[3], 36);
  EXPECT_EQ(api::RouteTable().size(), 59u);
}

TEST(OperationClasses, RoleTableForEveryOperation) {
  Authenticator oidc({"oidc", kKey, [] { return kNow; }});
  auto as = [](std::string role) {
    // The user is named after the role, as in "op-viewer", so the checks below can tell that the
    // principal came from this very token.
    return RequestWith({{"Authorization",
                         "Bearer " + SignSession({"op-" + role, "", role, kNow + 60, ""}, kKey)}});
  };
  for (const auto& route : api::RouteTable()) {
    std::string_view op = route.operation;
    OperationAccess a = AccessOf(op);
    SCOPED_TRACE(std::string(op));

    Outcome anonymous = Call(oidc, op, RequestWith({}));
    // A public operation runs without a principal even when a valid admin token is sent, so its
    // code must not count on finding one.
    if (a.access == AccessClass::kPublic) {
      EXPECT_TRUE(anonymous.ran);
      EXPECT_EQ(anonymous.principal, nullptr);
      EXPECT_EQ(Call(oidc, op, as("admin")).principal, nullptr);
      continue;
    }
    EXPECT_FALSE(anonymous.ran);
    EXPECT_EQ(anonymous.status, 401);

    for (std::string role : {"viewer", "operator", "admin"}) {
      Outcome o = Call(oidc, op, as(role));
      // The expectation is built from the route's class and the role order, then compared with
      // what the middleware did. A viewer on an operator route gets 403 with "requires role
      // operator"; 401 is kept for requests without a session.
      bool allowed = a.access == AccessClass::kAnyPrincipal || Role(role).Allows(Role(a.role));
      EXPECT_EQ(o.ran, allowed) << role;
      if (allowed) {
        ASSERT_NE(o.principal, nullptr);
        EXPECT_EQ(o.principal->actor, "op-" + role);
        EXPECT_EQ(o.principal->role.Name(), role);
      } else {
        EXPECT_EQ(o.status, 403);
        EXPECT_EQ(o.detail, "requires role " + std::string(a.role));
      }
    }
  }
}

// The mode is compared exactly: neither "OIDC" nor " oidc" with its leading space turns sign-in
// on. In development mode the unusable cookie is not looked at, and a POST without Origin runs as
// well.
TEST(OperationClasses, DevelopmentModeRunsEverythingAsDevAdminWithoutReadingCredentials) {
  for (std::string mode : {"off", "", "OIDC", " oidc"}) {
    Authenticator dev({mode, "", [] { return kNow; }});
    Outcome o =
        Call(dev, "CreateTenant", RequestWith({{"Cookie", "steerd_session=garbage"}}, "POST"));
    ASSERT_TRUE(o.ran) << mode;
    EXPECT_EQ(o.principal->actor, "dev");
    EXPECT_EQ(o.principal->role.Name(), "admin");
    // RequireRole returns the refusal, so an empty result means that the role is sufficient.
    EXPECT_FALSE(RequireRole(WithPrincipal(api::RequestContext(), "dev", Role("admin")), "admin"));
  }
}

// For a cookie session the four changing methods need proof of the same origin, and sending no
// Origin at all counts as failing it. The same signed value sent as a bearer token passes from a
// foreign origin, since browsers do not attach that header by themselves. Reading with GET is
// exempt.
TEST(OperationClasses, CookieSessionsChangeNothingFromAnotherOrigin) {
  Authenticator oidc({"oidc", kKey, [] { return kNow; }});
  std::string session = SignSession({"alice", "", "operator", kNow + 60, ""}, kKey);
  std::string cookie = "steerd_session=" + session;
  for (std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    Outcome cross =
        Call(oidc, "CreateTenant",
             RequestWith({{"Cookie", cookie}, {"Origin", "https://evil.test"}}, method));
    EXPECT_FALSE(cross.ran) << method;
    EXPECT_EQ(cross.status, 403) << method;
    EXPECT_FALSE(Call(oidc, "CreateTenant", RequestWith({{"Cookie", cookie}}, method)).ran)
        << method;
    EXPECT_TRUE(
        Call(oidc, "CreateTenant",
             RequestWith({{"Cookie", cookie}, {"Origin", "https://cp.example.test"}}, method))
            .ran)
        << method;
    EXPECT_TRUE(
        Call(oidc, "CreateTenant",
             RequestWith({{"Authorization", "Bearer " + session}, {"Origin", "https://evil.test"}},
                         method))
            .ran)
        << method;
  }
  EXPECT_TRUE(
      Call(oidc, "ListTenants", RequestWith({{"Cookie", cookie}, {"Origin", "https://evil.test"}}))
          .ran);
}

// A context without a principal is refused with 403 like one whose role is too low. An unknown
// role such as guest ranks below viewer and satisfies nothing here.
TEST(RoleCheck, RequireRole) {
  api::RequestContext none;
  auto refused = RequireRole(none, "viewer");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->problem.status, 403);
  EXPECT_EQ(refused->problem.code, "forbidden");
  EXPECT_EQ(refused->problem.title, "Forbidden");
  EXPECT_EQ(refused->problem.detail, "requires role viewer");
  EXPECT_EQ(RequireRole(WithPrincipal(none, "bob", Role("operator")), "admin")->problem.detail,
            "requires role admin");
  EXPECT_FALSE(RequireRole(WithPrincipal(none, "bob", Role("operator")), "operator"));
  EXPECT_TRUE(RequireRole(WithPrincipal(none, "bob", Role("guest")), "viewer"));
}

TEST(SignInSettings, AllowlistAndResolve) {
  // Names are trimmed, blanks dropped and repeats merged by the set. Letter case is kept, so Bob
  // and bob would be two different names.
  EXPECT_EQ(ParseAllowlist(" alice, ,Bob ,,alice"),
            (std::set<std::string, std::less<>>{"Bob", "alice"}));
  EXPECT_TRUE(ParseAllowlist(" , ").empty());

  // Counts loader calls, to show when the stored secret is touched and when it is not.
  int loads = 0;
  SessionSecretLoader loader = [&](const Context&,
                                   std::string_view configured) -> Result<std::string> {
    ++loads;
    return "stored:" + std::string(configured);
  };
  config::Auth off;
  off.mode = "off";
  off.client_id = "x";
  // With mode off the other settings are ignored: client_id "x" comes back empty and the loader is
  // not called.
  auto empty = ResolveAuthConfig(Context::Background(), off, loader);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->client_id.empty());
  EXPECT_EQ(loads, 0);

  config::Auth a;
  a.mode = "oidc";
  a.issuer = "https://forge.test";
  // Runs of spaces and tabs both separate scopes, and the ones at the ends are dropped, which
  // leaves three scopes.
  a.scopes = " openid  profile\temail ";
  a.session_secret = "s3cret";
  auto missing = ResolveAuthConfig(Context::Background(), a, loader);
  ASSERT_FALSE(missing);
  // The missing settings are reported together in one message, so an operator can correct them in
  // one go. The order of the names is part of the expected text.
  EXPECT_EQ(missing.error().Message(),
            "auth=oidc requires: --oidc-client-id, STEERD_OIDC_SECRET, --oidc-redirect-url, "
            "--operator-allow");
  // The loader has run although the settings were incomplete, so loading the secret does not wait
  // for the check of the other values.
  EXPECT_EQ(loads, 1);

  a.client_id = "steerd";
  a.client_secret = "cs";
  a.redirect_url = "https://cp.test/v1/auth/callback";
  a.operator_allow = "alice";
  auto ok = ResolveAuthConfig(Context::Background(), a, loader);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->scopes, (std::vector<std::string>{"openid", "profile", "email"}));
  // The secret in use is what the loader returned, not the configured text itself.
  EXPECT_EQ(ok->session_secret, "stored:s3cret");
  EXPECT_TRUE(ok->allow.contains("alice"));

  // A loader error must come through with its message unchanged and no configuration, even when
  // the other settings are complete.
  SessionSecretLoader failing = [](const Context&, std::string_view) -> Result<std::string> {
    return Fail("stored auth.sessionSecret is empty");
  };
  EXPECT_EQ(ResolveAuthConfig(Context::Background(), a, failing).error().Message(),
            "stored auth.sessionSecret is empty");
}

}  // namespace
}  // namespace steerd::auth
