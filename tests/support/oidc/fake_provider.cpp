/*
 * Plays an OpenID provider over plain HTTP on a loopback port: it hands out authorization codes,
 * exchanges them for signed ID tokens and publishes the matching keys. A code made by Authorize
 * carries the redirect URI, PKCE challenge and nonce to Token, which checks the first two and puts
 * the nonce into the ID token. Handlers run while the test changes switches, user and keys, so
 * these are shared under one mutex and copied out before signing or answering. The switches spoil
 * chosen parts of the answers, so that a client's checks can be tried one at a time.
 */
#include "support/oidc/fake_provider.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/random.h"
#include "http/server.h"
#include "jose/jwk.h"
#include "jose/jws.h"
#include "jose/rsa_key.h"
#include "oidc/pkce.h"

namespace steerd::testing {
namespace {

using nlohmann::ordered_json;

// RSA keys for every fake provider of the process: making one takes a good
// part of a second, so the keys are made once and shared.
const jose::RsaKey& SharedKey(size_t index) {
  // The lock is held while a key is generated, so two callers cannot make the same one twice. The
  // map holds pointers, which keeps returned references good when other keys are added.
  static std::mutex mu;
  static std::map<size_t, std::unique_ptr<jose::RsaKey>> keys;
  std::lock_guard lock(mu);
  auto& key = keys[index];
  if (!key) key = std::make_unique<jose::RsaKey>(jose::RsaKey::Generate(2048).value());
  return *key;
}

// Returns -1 for anything but a hex digit, which Unescape uses to spot a malformed escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding in one pass, so decoded text is not decoded again: "a%2Bb+c" becomes "a+b
// c". A malformed or cut-off escape such as "%2" or "%zz" is kept as it stands.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// 18 random bytes give 24 characters with no padding, and the URL-safe alphabet lets a code travel
// in a query unescaped.
std::string RandomText() { return crypto::Base64UrlEncode(crypto::RandomBytes(18).value()); }

// Wall-clock time, because the exp and iat claims count seconds since the Unix epoch.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What an authorization request leaves behind for the token request that redeems its code.
struct PendingCode {
  std::string redirect_uri;
  std::string challenge;
  std::string nonce;
};

// Points at a key owned by SharedKey, which lives as long as the process, so copies stay usable
// after the mutex is released.
struct SigningKey {
  std::string kid;
  const jose::RsaKey* key;
};

}  // namespace

// Splits at '&' and '=' before decoding, so escaped separators stay inside their value. Empty
// pairs are skipped and a name without '=' gets an empty value: "a=1&&b" gives a = "1" and b = "".
// Repeated names are kept in order.
httpclient::FormValues ParseForm(std::string_view text) {
  httpclient::FormValues out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    out.emplace_back(Unescape(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1)));
  }
  return out;
}

// The first of several equal names wins. A missing name and an empty value look the same to the
// caller.
std::string FormValue(const httpclient::FormValues& values, std::string_view key) {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return {};
}

struct FakeOidcProvider::Impl {
  Options options;
  // Set before the server starts and not changed afterwards, so handlers read it without the
  // mutex.
  std::string issuer;
  std::unique_ptr<http::Server> server;

  mutable std::mutex mu;
  FakeOidcSwitches switches;
  FakeOidcUser user;
  std::vector<SigningKey> published;  // the last one signs
  std::map<std::string, PendingCode> codes;
  std::string last_auth;
  // Atomic, so that handlers count and tests read without taking the mutex.
  std::atomic<int> discovery_requests{0}, jwks_requests{0}, token_requests{0};

  // Headers have to be set before WriteHeader sends them.
  static void Answer(http::ResponseWriter& w, int status, const std::string& json) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(status);
    (void)w.Write(json);
  }

  static void Redirect(http::ResponseWriter& w, const std::string& location) {
    w.Header().Set("Location", location);
    w.WriteHeader(302);
  }

  static void OAuthError(http::ResponseWriter& w, int status, std::string_view code,
                         std::string_view description) {
    ordered_json e;
    e["error"] = std::string(code);
    e["error_description"] = std::string(description);
    Answer(w, status, e.dump());
  }

  // Takes the mutex itself, so calling it with the mutex held would deadlock.
  bool Failing(std::string_view endpoint) {
    std::lock_guard lock(mu);
    return switches.failing_endpoint == endpoint;
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    if (!r.path.starts_with(options.issuer_path)) return w.WriteHeader(404);
    // The routes below are relative to the issuer: with issuer path "/realms/a", a request for
    // "/realms/a/token" is matched as "/token". The request's own path is changed.
    r.path.erase(0, options.issuer_path.size());
    if (r.path == "/.well-known/openid-configuration" && r.method == "GET") return Discovery(w);
    if (r.path == "/authorize" && r.method == "GET") return Authorize(w, r);
    if (r.path == "/token" && r.method == "POST") return Token(w, r);
    if (r.path == "/jwks" && r.method == "GET") return Jwks(w);
    w.WriteHeader(404);
  }

  void Discovery(http::ResponseWriter& w) {
    ++discovery_requests;
    if (Failing("discovery")) return OAuthError(w, 500, "server_error", "discovery is down");
    ordered_json d;
    {
      std::lock_guard lock(mu);
      // Only the issuer field is falsified; the endpoints still work, so a client that skips the
      // issuer comparison would carry on and be noticed.
      d["issuer"] = switches.discovery_wrong_issuer ? issuer + "/elsewhere" : issuer;
    }
    d["authorization_endpoint"] = issuer + "/authorize";
    d["token_endpoint"] = issuer + "/token";
    d["userinfo_endpoint"] = issuer + "/userinfo";
    d["jwks_uri"] = issuer + "/jwks";
    d["response_types_supported"] = {"code"};
    d["subject_types_supported"] = {"public"};
    d["id_token_signing_alg_values_supported"] = {"RS256"};
    d["code_challenge_methods_supported"] = {"S256"};
    d["token_endpoint_auth_methods_supported"] = {"client_secret_basic", "client_secret_post"};
    Answer(w, 200, d.dump());
  }

  // There is no login page: a valid request is approved at once for the user the test has set.
  void Authorize(http::ResponseWriter& w, http::Request& r) {
    if (Failing("authorize")) return OAuthError(w, 500, "server_error", "authorization is down");
    auto q = ParseForm(r.raw_query);
    const std::string redirect_uri = FormValue(q, "redirect_uri");
    const std::string state = FormValue(q, "state");
    // Answered directly, not by redirect: without a known client and a redirect URI there is
    // nowhere to send the browser. Later refusals go back to the redirect URI along with the
    // state.
    if (FormValue(q, "client_id") != options.client_id || redirect_uri.empty()) {
      return OAuthError(w, 400, "invalid_request", "unknown client or no redirect_uri");
    }
    httpclient::FormValues back = {{"state", state}};
    bool deny;
    {
      std::lock_guard lock(mu);
      deny = switches.deny_authorization;
    }
    // Denial comes before the parameter checks, so it shows as access_denied even for an otherwise
    // invalid request.
    if (deny) {
      back.emplace_back("error", "access_denied");
    } else if (FormValue(q, "response_type") != "code" ||
               FormValue(q, "code_challenge_method") != "S256" ||
               FormValue(q, "code_challenge").empty()) {
      back.emplace_back("error", "invalid_request");
    } else {
      std::string code = RandomText();
      {
        std::lock_guard lock(mu);
        // The nonce may be empty; the ID token then has no nonce claim.
        codes[code] = {redirect_uri, FormValue(q, "code_challenge"), FormValue(q, "nonce")};
      }
      back.emplace_back("code", code);
    }
    Redirect(w, httpclient::AppendQuery(redirect_uri, std::move(back)));
  }

  // The client's authentication: "basic", "post", or empty when it failed.
  std::string Authenticate(const http::Request& r, const httpclient::FormValues& form) {
    std::string_view authz = r.headers.Get("Authorization");
    std::string id, secret, style;
    // A Basic header decides the style, even when the form carries credentials too.
    if (authz.starts_with("Basic ")) {
      auto decoded = crypto::Base64Decode(authz.substr(6));
      if (!decoded) return {};
      auto colon = decoded->find(':');
      if (colon == std::string::npos) return {};
      // OAuth form-encodes the id and secret before joining them, so a colon within the id arrives
      // as %3A. Splitting must therefore come before decoding.
      id = Unescape(decoded->substr(0, colon));
      secret = Unescape(decoded->substr(colon + 1));
      style = "basic";
      if (options.accepted_auth == FakeClientAuth::kPostOnly) return {};
    } else {
      id = FormValue(form, "client_id");
      secret = FormValue(form, "client_secret");
      style = "post";
      if (options.accepted_auth == FakeClientAuth::kBasicOnly) return {};
    }
    if (id != options.client_id || secret != options.client_secret) return {};
    return style;
  }

  void Token(http::ResponseWriter& w, http::Request& r) {
    // Counted before any check, so refused and failing requests are included.
    ++token_requests;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu);
      delay = switches.token_delay;
    }
    // Sleeps without the mutex, so other requests go on meanwhile. The wait is drawn evenly from
    // one to two times the setting: 50 ms gives 50 to 100 ms.
    if (delay.count() > 0) {
      thread_local std::mt19937 pick{std::random_device{}()};
      std::uniform_int_distribution<int64_t> spread(delay.count(), 2 * delay.count());
      std::this_thread::sleep_for(std::chrono::milliseconds(spread(pick)));
    }
    if (Failing("token")) return OAuthError(w, 500, "server_error", "token endpoint is down");
    auto body = http::ReadAll(*r.body, 1 << 20);
    if (!body) return OAuthError(w, 400, "invalid_request", "unreadable body");
    auto form = ParseForm(*body);
    // Authentication and grant type are checked before the code is looked up, so a failure there
    // leaves the code usable.
    std::string style = Authenticate(r, form);
    if (style.empty()) return OAuthError(w, 401, "invalid_client", "client authentication failed");
    if (FormValue(form, "grant_type") != "authorization_code") {
      return OAuthError(w, 400, "unsupported_grant_type", "only authorization_code");
    }
    PendingCode pending;
    FakeOidcSwitches sw;
    FakeOidcUser who;
    {
      std::lock_guard lock(mu);
      auto it = codes.find(FormValue(form, "code"));
      if (it == codes.end()) return OAuthError(w, 400, "invalid_grant", "unknown or used code");
      pending = it->second;
      codes.erase(it);  // a code is good for one exchange, whatever its outcome
      // Recorded only once the code was found; a refused client leaves the earlier value in place.
      last_auth = style;
      // Switches and user are copied in the same locked section, so one answer never mixes two
      // settings. The user is the one set at exchange time, not at authorization.
      sw = switches;
      who = user;
    }
    if (FormValue(form, "redirect_uri") != pending.redirect_uri) {
      return OAuthError(w, 400, "invalid_grant", "redirect_uri differs");
    }
    // Hashing the verifier must reproduce the stored challenge, which ties the exchange to whoever
    // began the authorization.
    if (oidc::S256Challenge(FormValue(form, "code_verifier")) != pending.challenge) {
      return OAuthError(w, 400, "invalid_grant", "PKCE verification failed");
    }
    ordered_json answer;
    answer["access_token"] = "at-" + RandomText();
    answer["token_type"] = "Bearer";
    answer["expires_in"] = 3600;
    if (!sw.missing_id_token) answer["id_token"] = IdToken(sw, who, pending.nonce);
    if (sw.token_answer_padding > 0) answer["padding"] = std::string(sw.token_answer_padding, 'x');
    Answer(w, 200, answer.dump());
  }

  // Builds the claims, each wrong only if its switch says so, then signs them. Empty user fields
  // are left out instead of being sent as empty strings.
  std::string IdToken(const FakeOidcSwitches& sw, const FakeOidcUser& who,
                      const std::string& nonce) {
    const int64_t now = NowSeconds();
    ordered_json c;
    c["iss"] = sw.wrong_issuer ? "https://impostor.example.test" : issuer;
    c["sub"] = who.subject;
    c["aud"] = sw.wrong_audience ? "someone-else" : options.client_id;
    // An expired token keeps the usual lifetime of 300 seconds but lies in the past: at now =
    // 10000 it was issued at 9100 and ended at 9400. A checker allowing less than ten minutes of
    // clock skew refuses it.
    c["exp"] = sw.expired ? now - 600 : now + 300;
    c["iat"] = sw.expired ? now - 900 : now;
    if (!nonce.empty()) c["nonce"] = sw.bad_nonce ? nonce + "x" : nonce;
    if (!who.preferred_username.empty()) c["preferred_username"] = who.preferred_username;
    if (!who.email.empty()) c["email"] = who.email;
    c["email_verified"] = who.email_verified;
    if (!who.name.empty()) c["name"] = who.name;
    if (!sw.extra_claims.empty()) {
      // Keep the parsed document alive: items() only views it.
      const ordered_json extra = ordered_json::parse(sw.extra_claims);
      // Applied last, so an extra claim replaces a standard one of the same name.
      for (const auto& [k, v] : extra.items()) c[k] = v;
    }
    SigningKey signer;
    {
      std::lock_guard lock(mu);
      signer = published.back();
    }
    // Keys 0..9 are the provider's own; stray and unpublished keys come after.
    if (sw.bad_signature) signer.key = &SharedKey(10);
    // A bad signature keeps the published kid, so the client finds a key and verification fails.
    // Here the kid changes too, so the key lookup itself fails. With both switches on, this one
    // wins.
    if (sw.unpublished_kid) signer = {"unpublished", &SharedKey(11)};
    return jose::SignRs256(*signer.key, signer.kid, "JWT", c.dump()).value();
  }

  void Jwks(http::ResponseWriter& w) {
    ++jwks_requests;
    if (Failing("jwks")) return OAuthError(w, 500, "server_error", "keys are down");
    std::vector<jose::Jwk> keys;
    {
      std::lock_guard lock(mu);
      // Lists earlier keys as well as the current one, so tokens signed before a rotation still
      // verify.
      for (const auto& k : published) keys.push_back({k.kid, "RS256", *k.key});
    }
    Answer(w, 200, jose::JwkSetJson(keys));
  }
};

FakeOidcProvider::FakeOidcProvider(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // One key is published from the start, so taking the last element is valid everywhere.
  impl_->published.push_back({"key-0", &SharedKey(0)});
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<http::Server>(
      [impl](http::ResponseWriter& w, http::Request& r) { impl->Serve(w, r); });
  // Port 0 makes the kernel choose, so the issuer can be built only after listening, and serving
  // starts only once the issuer is set.
  auto listened = impl_->server->Listen("127.0.0.1:0");
  if (!listened) throw std::runtime_error("fake provider: " + listened.error().Message());
  const std::string& pub = impl_->options.public_origin;
  impl_->issuer = (pub.empty() ? "http://" + impl_->server->Addresses().at(0) : pub) +
                  impl_->options.issuer_path;
  impl_->server->Start();
}

// The handler holds a plain pointer to Impl, so the server is shut down before the members are
// destroyed.
FakeOidcProvider::~FakeOidcProvider() {
  (void)impl_->server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

const std::string& FakeOidcProvider::issuer() const { return impl_->issuer; }
std::string FakeOidcProvider::origin() const {
  // The issuer ends with the issuer path, so cutting that many characters leaves scheme, host and
  // port.
  return impl_->issuer.substr(0, impl_->issuer.size() - impl_->options.issuer_path.size());
}

// The address really bound, even when the issuer uses a public origin.
std::string FakeOidcProvider::listen_address() const { return impl_->server->Addresses().at(0); }

const FakeOidcProvider::Options& FakeOidcProvider::options() const { return impl_->options; }

// Replaces the whole set: a switch left out of the new value does not keep its earlier setting.
void FakeOidcProvider::SetSwitches(FakeOidcSwitches switches) {
  std::lock_guard lock(impl_->mu);
  impl_->switches = std::move(switches);
}

void FakeOidcProvider::SetUser(FakeOidcUser user) {
  std::lock_guard lock(impl_->mu);
  impl_->user = std::move(user);
}

void FakeOidcProvider::RotateKey() {
  std::lock_guard lock(impl_->mu);
  size_t next = impl_->published.size();
  // Indexes 0 to 9 allow nine rotations; the tenth throws, since 10 and 11 are the keys that must
  // stay unpublished.
  if (next >= 10) throw std::logic_error("fake provider: too many key rotations");
  impl_->published.push_back({"key-" + std::to_string(next), &SharedKey(next)});
}

std::string FakeOidcProvider::current_kid() const {
  std::lock_guard lock(impl_->mu);
  return impl_->published.back().kid;
}

// Signs the given text unchanged and ignores the switches, so a test can craft claims of its own
// under a published key.
std::string FakeOidcProvider::SignWithCurrentKey(std::string_view claims_json) const {
  SigningKey signer;
  {
    std::lock_guard lock(impl_->mu);
    signer = impl_->published.back();
  }
  return jose::SignRs256(*signer.key, signer.kid, "JWT", claims_json).value();
}

int FakeOidcProvider::discovery_requests() const { return impl_->discovery_requests; }
int FakeOidcProvider::jwks_requests() const { return impl_->jwks_requests; }
int FakeOidcProvider::token_requests() const { return impl_->token_requests; }

std::string FakeOidcProvider::last_client_auth() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_auth;
}

}  // namespace steerd::testing
