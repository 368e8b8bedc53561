/*
 * Signs operators in through an OpenID Connect provider and builds the handler that serves the
 * sign-in endpoints. Starting a login puts its state, nonce and PKCE verifier in cookies and
 * redirects to the provider; the callback checks what comes back against those cookies, looks the
 * account up in the allowlist and issues a signed session. A browser gets that session as a
 * cookie, a command-line login as a query parameter on a loopback address. No login is recorded in
 * the handler between the two requests; what requests share is the provider client and its
 * discovery flag, both under one mutex.
 */
#include "auth/signin.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>

#include "api/binding.h"
#include "api/json_writer.h"
#include "api/problem.h"
#include "api/router.h"
#include "auth/cookies.h"
#include "auth/signed.h"
#include "core/role.h"
#include "core/text.h"
#include "crypto/hmac.h"
#include "httpclient/form.h"
#include "oidc/claims.h"
#include "oidc/pkce.h"
#include "oidc/verifier.h"

namespace steerd::auth {
namespace {

// Twelve hours, 12 * 3600.
constexpr int64_t kBrowserSessionSeconds = 43'200;
// Thirty days, 30 * 86,400.
constexpr int64_t kCliSessionSeconds = 2'592'000;
// Ten minutes to get through the provider and back; the deadline is written into the signed record
// itself.
constexpr int64_t kCliFlowSeconds = 600;

void Answer(http::ResponseWriter& w, const api::ProblemResponse& p) {
  (void)api::WriteProblem(w, p.problem);
}

void Redirect(http::ResponseWriter& w, std::string_view location) {
  w.Header().Set("Location", location);
  // The status is written here, so cookies and other headers have to be set before Redirect is
  // called.
  w.WriteHeader(302);
}

// Also what a request gets when it arrives while another one is still discovering; the underlying
// error is not passed on to the client.
api::ProblemResponse OidcUnavailable() {
  return api::ProblemAnswer(502, "oidc_unavailable", "OIDC unavailable",
                            "identity provider discovery failed");
}

api::ProblemResponse InvalidState(std::string detail) {
  return api::ProblemAnswer(400, "invalid_state", "Invalid state", std::move(detail));
}

// The first value of a query parameter, or empty.
std::string QueryValue(const http::Request& r, std::string_view key) {
  for (auto& [k, v] : httpclient::ParseQueryLenient(r.raw_query)) {
    if (k == key) return v;
  }
  // An absent parameter and an empty one look the same to callers, which therefore test for empty
  // only.
  return {};
}

// A decimal port with an optional sign; nullopt unless it lies in 1..65535.
std::optional<int> ParsePort(std::string_view text) {
  text = TrimSpace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Nine digits at most keeps n far from overflow. Leading zeros count towards the limit, and a
  // lone sign leaves nothing and is refused here.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (negative) n = -n;
  // "+8080" passes as 8080, while "-1" and "0" fail the lower bound.
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<int>(n);
}

// A cookie that is present but empty counts as missing.
bool NonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

// How long a sign-in waits for the provider's discovery document.
constexpr auto kDiscoveryTimeout = std::chrono::seconds(10);

class SignIn {
 public:
  explicit SignIn(SignInOptions options) : options_(std::move(options)) {
    // Filled in once here so that ProviderFor can call the factory without checking it.
    if (!options_.new_provider) options_.new_provider = DiscoverOidcClient;
  }

  // The routes capture a bare this, so the object must live as long as the router; SignInHandler
  // sees to that.
  void Register(api::Router& router) {
    router.Handle("GET", "/v1/auth/login",
                  [this](http::ResponseWriter& w, http::Request& r, const api::Captures&) {
                    // A browser login never finishes a command-line login
                    // begun earlier in the same browser.
                    ClearCookie(w, kCliCookie);
                    // No port marks this as a browser login.
                    BeginFlow(w, r, std::nullopt);
                  });
    router.Handle("GET", "/v1/auth/cli",
                  [this](http::ResponseWriter& w, http::Request& r, const api::Captures&) {
                    HandleCli(w, r);
                  });
    router.Handle("GET", "/v1/auth/callback",
                  [this](http::ResponseWriter& w, http::Request& r, const api::Captures&) {
                    HandleCallback(w, r);
                  });
    router.Handle("POST", "/v1/auth/logout",
                  [](http::ResponseWriter& w, http::Request&, const api::Captures&) {
                    ClearCookie(w, kSessionCookie);
                    w.WriteHeader(204);
                  });
    router.Handle("GET", "/v1/auth/me",
                  [this](http::ResponseWriter& w, http::Request& r, const api::Captures&) {
                    HandleMe(w, r);
                  });
  }

 private:
  // The lock is never held across discovery: with a provider that hangs,
  // one request waits for it (its own deadline bounds the wait) and the
  // others answer at once instead of queueing behind it.
  Result<oidc::Client> ProviderFor(const Context& ctx) {
    {
      std::lock_guard lock(prov_mu_);
      // Hands out a copy, so the caller goes on using its client after the lock is released.
      if (provider_) return *provider_;
      if (discovering_) return Fail("identity provider discovery already in progress");
      discovering_ = true;
    }
    auto made =
        options_.new_provider(Context::WithTimeout(ctx, kDiscoveryTimeout), options_.config);
    std::lock_guard lock(prov_mu_);
    // Cleared before the result is looked at, so a failed discovery lets the next request try
    // again instead of blocking every later login.
    discovering_ = false;
    if (!made) return Fail(made.error());
    if (!provider_) provider_ = *made;
    return *provider_;
  }

  // Starts a login at the provider; a command-line login also leaves its
  // record, bound to this login's state.
  void BeginFlow(http::ResponseWriter& w, http::Request& r, std::optional<int> cli_port) {
    // Everything that can fail with an error answer comes before the first cookie, so a refused
    // start leaves no half-made login behind.
    auto provider = ProviderFor(r.context);
    if (!provider) return Answer(w, OidcUnavailable());
    auto state = RandToken();
    if (!state) return Answer(w, api::ProblemResponse{api::InternalProblem(state.error())});
    auto nonce = RandToken();
    if (!nonce) return Answer(w, api::ProblemResponse{api::InternalProblem(nonce.error())});
    auto verifier = oidc::NewCodeVerifier();
    if (!verifier) return Answer(w, api::ProblemResponse{api::InternalProblem(verifier.error())});
    if (cli_port) {
      // Carrying the state lets the callback ignore a record left by a different login attempt.
      CliFlow flow{*cli_port, options_.auth->NowUnix() + kCliFlowSeconds, *state};
      SetFlowCookie(w, kCliCookie, SignCliFlow(flow, options_.auth->Secret()));
    }
    SetFlowCookie(w, kStateCookie, *state);
    SetFlowCookie(w, kNonceCookie, *nonce);
    SetFlowCookie(w, kVerifierCookie, *verifier);
    // Only the S256 challenge of the verifier goes into the URL; the verifier itself stays in its
    // cookie until the code exchange. The nonce is sent along to come back inside the ID token.
    Redirect(w, provider->AuthCodeUrl(*state, *nonce, oidc::S256Challenge(*verifier)));
  }

  void HandleCli(http::ResponseWriter& w, http::Request& r) {
    // The caller chooses a port and nothing else; the host is fixed when the callback redirects. A
    // missing parameter reads as empty and is refused like a bad one.
    auto port = ParsePort(QueryValue(r, "redirect_port"));
    if (!port) {
      return Answer(
          w, api::ProblemAnswer(400, "invalid_redirect_port", "Invalid redirect port",
                                "redirect_port must be a loopback port between 1 and 65535"));
    }
    BeginFlow(w, r, port);
  }

  void HandleCallback(http::ResponseWriter& w, http::Request& r) {
    auto provider = ProviderFor(r.context);
    if (!provider) return Answer(w, OidcUnavailable());

    auto state = RequestCookie(r, kStateCookie);
    // The cookie is tested for empty first: a request without a state parameter yields an empty
    // string, which an empty cookie would otherwise match.
    if (!NonEmpty(state) || !crypto::ConstantTimeEqual(*state, QueryValue(r, "state"))) {
      return Answer(w, InvalidState("state mismatch or expired login attempt"));
    }
    auto verifier = RequestCookie(r, kVerifierCookie);
    if (!NonEmpty(verifier)) return Answer(w, InvalidState("missing PKCE verifier"));
    auto nonce = RequestCookie(r, kNonceCookie);
    if (!NonEmpty(nonce)) return Answer(w, InvalidState("missing nonce"));

    std::optional<int> cli_port;
    if (auto cli = RequestCookie(r, kCliCookie); NonEmpty(cli)) {
      auto flow = VerifyCliFlow(*cli, options_.auth->Secret(), options_.auth->NowUnix());
      // A record that fails to verify or names another state is not an error: cli_port stays empty
      // and the login ends as a browser one.
      if (flow && crypto::ConstantTimeEqual(flow->state, *state)) cli_port = flow->port;
    }

    // From here on the attempt is used up: any later failure needs a fresh login. The cookies are
    // cleared before the code is looked at because each answer below writes its own status.
    for (auto name : {kStateCookie, kNonceCookie, kVerifierCookie, kCliCookie}) {
      ClearCookie(w, name);
    }

    // A provider that returns an error instead of a code ends up here too.
    std::string code = QueryValue(r, "code");
    if (code.empty()) {
      return Answer(
          w, api::ProblemAnswer(400, "missing_code", "Missing code", "authorization code missing"));
    }
    auto tokens = provider->Exchange(r.context, code, *verifier);
    if (!tokens) {
      return Answer(w, api::ProblemAnswer(502, "token_exchange_failed", "Token exchange failed",
                                          "could not exchange authorization code"));
    }
    if (tokens->id_token.empty()) {
      return Answer(w, api::ProblemAnswer(502, "no_id_token", "No ID token",
                                          "token response had no id_token"));
    }
    // Verification precedes the nonce and claims checks, since both rely on what the token says.
    auto id_token = provider->Verify(r.context, tokens->id_token);
    if (!id_token) {
      return Answer(w, api::ProblemAnswer(401, "invalid_id_token", "Invalid ID token",
                                          "ID token verification failed"));
    }
    if (!oidc::CheckNonce(*id_token, *nonce)) {
      return Answer(
          w, api::ProblemAnswer(401, "invalid_nonce", "Invalid nonce", "ID token nonce mismatch"));
    }
    auto claims = oidc::DecodeOperatorClaims(*id_token);
    if (!claims) return Answer(w, api::ProblemResponse{api::InternalProblem(claims.error())});

    std::string username(TrimSpace(claims->preferred_username));
    // The empty name is refused before the lookup, so an empty allowlist entry admits nobody. The
    // trimmed name is what goes into the session.
    if (username.empty() || !options_.config.allow.contains(username)) {
      return Answer(
          w, api::ProblemAnswer(403, "not_an_operator", "Not an operator",
                                "your account is not on the control-plane operator allowlist"));
    }
    int64_t now = options_.auth->NowUnix();
    if (cli_port) {
      // With now at 1,000,000 this session expires at 3,592,000, against 1,043,200 for a browser
      // one. It sets no session cookie in the browser that carried the login.
      SessionClaims s{username, claims->email, std::string(kRoleOperator), now + kCliSessionSeconds,
                      std::string(kSessionKindCli)};
      std::string token = SignSession(s, options_.auth->Secret());
      return Redirect(w, fmt::format("http://127.0.0.1:{}/callback?token={}", *cli_port,
                                     httpclient::QueryEscape(token)));
    }
    SessionClaims s{username, claims->email, std::string(kRoleOperator),
                    now + kBrowserSessionSeconds, ""};
    // Cookie and signed claims get the same expiry.
    SetSessionCookie(w, SignSession(s, options_.auth->Secret()), s.expiry);
    Redirect(w, "/");
  }

  void HandleMe(http::ResponseWriter& w, http::Request& r) {
    SessionClaims who;
    // The request's own session is not looked at in this mode.
    if (!options_.auth->Enforced()) {
      // Development mode: the console shows whom every operation runs as.
      who = SessionClaims{"dev", "", std::string(kRoleAdmin), 0, ""};
    } else if (auto found = options_.auth->SessionFromRequest(r)) {
      who = std::move(found->session);
    } else {
      return Answer(
          w, api::ProblemAnswer(401, "unauthorized", "Unauthorized", "no active operator session"));
    }
    api::JsonWriter j;
    j.BeginObject();
    j.Field("email", who.email);
    j.Field("role", who.role);
    j.Field("username", who.username);
    j.EndObject();
    std::string body = std::move(j).Finish().value();
    body.push_back('\n');
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(body);
  }

  SignInOptions options_;
  // Guards discovering_ and provider_. options_ is not changed after construction and is read
  // without it.
  std::mutex prov_mu_;
  // True from when one request takes on discovery until it has the lock again.
  bool discovering_ = false;
  // Once set, it is not replaced.
  std::optional<oidc::Client> provider_;
};

}  // namespace

Result<oidc::Client> DiscoverOidcClient(const Context& ctx, const AuthConfig& config) {
  // Refused before any discovery is attempted.
  if (config.issuer.empty()) return Fail("oidc discovery: no identity provider is configured");
  oidc::ClientConfig c;
  c.issuer = config.issuer;
  c.client_id = config.client_id;
  c.client_secret = config.client_secret;
  c.redirect_url = config.redirect_url;
  c.scopes = config.scopes;
  auto client = oidc::Client::Discover(ctx, std::move(c));
  if (!client) return Wrap(client.error(), "oidc discovery");
  return client;
}

http::Handler SignInHandler(SignInOptions options) {
  auto sign_in = std::make_shared<SignIn>(std::move(options));
  auto router = std::make_shared<api::Router>();
  sign_in->Register(*router);
  // The handler owns both objects, and its copies share them, so they also share one cached
  // provider client.
  return [sign_in, router](http::ResponseWriter& w, http::Request& r) { router->Serve(w, r); };
}

OperatorAuth BuildOperatorAuth(std::string mode, AuthConfig config,
                               OidcClientFactory new_provider) {
  OperatorAuth out;
  // The secret is copied out of config here, which has to happen before config is moved into the
  // sign-in options below.
  out.authenticator = std::make_shared<const Authenticator>(
      AuthSettings{std::move(mode), config.session_secret, nullptr});
  out.middleware = AuthMiddleware(out.authenticator);
  out.sign_in = SignInHandler({std::move(config), out.authenticator, std::move(new_provider)});
  return out;
}

}  // namespace steerd::auth
