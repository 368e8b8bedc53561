/*
 * Carries a browser login from a tenant to an upstream provider and back. Authorize stores a flow
 * under a random state, Callback consumes it and stores the resulting identity under a one-time
 * code, and Token consumes that code and answers with a signed assertion. Two PKCE pairs are in
 * play: the broker's own verifier covers the upstream leg, the tenant's challenge covers the token
 * leg. MailCallback stands apart and only forwards a query to the tenant host named in its state.
 * The handlers pass data to each other through the store alone.
 */
#include "broker/broker.h"

#include <nlohmann/json.hpp>

#include "broker/tokens.h"
#include "broker/url.h"
#include "core/id.h"
#include "core/text.h"
#include "httpclient/form.h"
#include "jose/jwk.h"

namespace steerd::broker {
namespace {

void PlainText(http::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(std::string(message) + "\n");
}

// Texts may end up inside a page; "<", ">" and "&" are written escaped so
// the JSON can never be read as markup.
std::string EscapeMarkup(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void JsonText(http::ResponseWriter& w, int status, const std::string& json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(EscapeMarkup(json) + "\n");
}

// dump() throws on strings that are not valid UTF-8, so values given here must be valid text.
void Json(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  JsonText(w, status, value.dump());
}

void TokenError(http::ResponseWriter& w, int status, std::string_view code,
                std::string_view description) {
  // nlohmann::json keeps object members in byte order of their names.
  Json(w, status, {{"error", code}, {"error_description", description}});
}

void Redirect(http::ResponseWriter& w, const std::string& location) {
  w.Header().Set("Location", location);
  w.WriteHeader(302);
}

void InternalError(http::ResponseWriter& w) { PlainText(w, 500, "internal error"); }

// Parameters and letter case do not count: "Application/X-WWW-Form-Urlencoded; charset=utf-8" is a
// form. Without a ";" find gives npos and substr keeps the whole value.
bool IsFormBody(const http::Request& r) {
  std::string_view type = r.headers.Get("Content-Type");
  type = TrimSpace(type.substr(0, type.find(';')));
  return ToLower(type) == "application/x-www-form-urlencoded";
}

}  // namespace

Result<std::shared_ptr<Broker>> Broker::New(Providers providers, std::shared_ptr<Store> store,
                                            std::shared_ptr<const Signer> signer,
                                            std::shared_ptr<RedirectAllower> redirects,
                                            std::chrono::milliseconds flow_ttl,
                                            std::chrono::milliseconds code_ttl) {
  // These checks must come before construction, because the constructor already reads the key
  // through the signer.
  if (providers.empty()) return Fail("broker: no providers configured");
  if (!store || !signer || !redirects) {
    return Fail("broker: store, signer and redirects are required");
  }
  if (flow_ttl <= std::chrono::milliseconds::zero()) flow_ttl = kDefaultFlowLifetime;
  if (code_ttl <= std::chrono::milliseconds::zero()) code_ttl = kDefaultCodeLifetime;
  return std::make_shared<Broker>(Private{}, std::move(providers), std::move(store),
                                  std::move(signer), std::move(redirects), flow_ttl, code_ttl);
}

// Members are initialised in the order the class declares them, so signer_ is ready when jwks_ is
// built. It has to be read through the member, as the parameter has been moved from by then.
Broker::Broker(Private, Providers providers, std::shared_ptr<Store> store,
               std::shared_ptr<const Signer> signer, std::shared_ptr<RedirectAllower> redirects,
               std::chrono::milliseconds flow_ttl, std::chrono::milliseconds code_ttl)
    : providers_(std::move(providers)),
      store_(std::move(store)),
      signer_(std::move(signer)),
      redirects_(std::move(redirects)),
      flow_ttl_(flow_ttl),
      code_ttl_(code_ttl),
      now_ms_(NowMillis),
      // The key never changes while the broker lives.
      jwks_(jose::JwkSetJson({jose::Jwk{signer_->key_id(), "RS256", signer_->key()}})) {}

http::Handler Broker::Handler() {
  // The lambda owns a share of the broker, so the handler stays valid after the caller drops its
  // pointer. shared_from_this needs the broker to be held by a shared_ptr already, which New sees
  // to.
  return [self = shared_from_this()](http::ResponseWriter& w, http::Request& r) {
    const bool get = r.method == "GET" || r.method == "HEAD";
    // Writes the 405 itself, so a caller has nothing left to do when it answers false.
    auto allow = [&](bool ok, const char* methods) {
      if (ok) return true;
      w.Header().Set("Allow", methods);
      PlainText(w, 405, "Method Not Allowed");
      return false;
    };
    if (r.path == "/authorize") {
      if (allow(get, "GET, HEAD")) self->Authorize(w, r);
    } else if (r.path == "/callback") {
      if (allow(get, "GET, HEAD")) self->Callback(w, r);
    } else if (r.path == "/mail/callback") {
      if (allow(get, "GET, HEAD")) self->MailCallback(w, r);
    } else if (r.path == "/token") {
      if (allow(r.method == "POST", "POST")) self->Token(w, r);
    } else if (r.path == "/jwks") {
      if (allow(get, "GET, HEAD")) self->Jwks(w);
    } else {
      PlainText(w, 404, "404 page not found");
    }
  };
}

// Refusals are shown in place as plain text and not sent to the redirect URI, which comes from the
// request and is unproven until the allow-list has been asked.
void Broker::Authorize(http::ResponseWriter& w, http::Request& r) {
  const auto q = httpclient::ParseQueryLenient(r.raw_query);
  auto value = [&](std::string_view key) { return httpclient::FirstValue(q, key); };
  const std::string provider = value("provider");
  auto client = providers_.find(provider);
  if (client == providers_.end()) return PlainText(w, 400, "unsupported provider");
  FlowRecord flow{.Provider = provider,
                  .Tenant = value("tenant"),
                  .RedirectURI = value("redirect_uri"),
                  .VyrState = value("state"),
                  .VyrCodeChallenge = value("code_challenge")};
  if (flow.Tenant.empty() || flow.RedirectURI.empty() || flow.VyrState.empty() ||
      flow.VyrCodeChallenge.empty()) {
    return PlainText(w, 400, "missing required parameter");
  }
  // Token compares PkceChallenge of the verifier with the stored challenge, so a challenge made
  // any other way could never be redeemed. Leaving the method out is refused as well.
  if (value("code_challenge_method") != "S256") {
    return PlainText(w, 400, "code_challenge_method must be S256");
  }
  auto allowed = redirects_->Allow(r.context, flow.Tenant, flow.RedirectURI);
  // The outer test is for a question that could not be answered, the inner one for a clear no;
  // mixing them up would report a database failure as the tenant's mistake.
  if (!allowed) return InternalError(w);
  if (!*allowed) return PlainText(w, 400, "redirect_uri is not allowed for this tenant");

  // Each value has its own job: the state finds the flow again in Callback, the verifier stays in
  // the store while only its challenge travels, and the nonce is handed to Exchange to go with the
  // identity.
  auto state = RandomToken(kTokenBytes);
  auto verifier = RandomToken(kTokenBytes);
  auto nonce = RandomToken(kNonceBytes);
  if (!state || !verifier || !nonce) return InternalError(w);
  flow.BrokerState = *state;
  flow.UpstreamVerifier = *verifier;
  flow.Nonce = *nonce;
  flow.CreatedAt = now_ms_();
  // Both sides are in milliseconds: with the default lifetime, a flow created at 1000000 expires
  // at 1600000.
  flow.ExpiresAt = flow.CreatedAt + flow_ttl_.count();
  // The flow must be stored before the browser leaves, since Callback can do nothing without it.
  if (!store_->SaveFlow(r.context, flow)) return InternalError(w);
  Redirect(w, client->second->AuthCodeURL(*state, PkceChallenge(*verifier), *nonce));
}

// Until the flow is found there is no tenant to return to, so those failures are plain text. Later
// login failures go back to the tenant as an error code, while failing to make or save the
// one-time code ends in a 500.
void Broker::Callback(http::ResponseWriter& w, http::Request& r) {
  const auto q = httpclient::ParseQueryLenient(r.raw_query);
  const std::string state = httpclient::FirstValue(q, "state");
  if (state.empty()) return PlainText(w, 400, "missing state");
  auto flow = store_->ConsumeFlow(r.context, state, now_ms_());
  if (!flow) return PlainText(w, 400, "unknown or expired login");
  // The flow is used up from here on, whatever follows.
  if (std::string error = httpclient::FirstValue(q, "error"); !error.empty()) {
    return RedirectToTenant(w, *flow, "", error);
  }
  const std::string code = httpclient::FirstValue(q, "code");
  if (code.empty()) return RedirectToTenant(w, *flow, "", "missing_code");
  auto client = providers_.find(flow->Provider);
  // The flow may have been stored before a restart that removed this provider from the settings.
  if (client == providers_.end()) return RedirectToTenant(w, *flow, "", "unsupported_provider");
  // The verifier and nonce come from the stored flow, not from the request, which ties the
  // upstream code to the login Authorize began.
  auto identity = client->second->Exchange(r.context, code, flow->UpstreamVerifier, flow->Nonce);
  if (!identity) return RedirectToTenant(w, *flow, "", "upstream_login_failed");

  auto one_time = RandomToken(kTokenBytes);
  if (!one_time) return InternalError(w);
  // One clock reading serves both times, so the code's lifetime is exactly code_ttl_, 120000 ms by
  // default.
  const int64_t now = now_ms_();
  // The flow is gone by the time Token runs, so whatever Token checks or signs has to be copied
  // into this record.
  CodeRecord record{.Code = *one_time,
                    .Tenant = flow->Tenant,
                    .RedirectURI = flow->RedirectURI,
                    .VyrCodeChallenge = flow->VyrCodeChallenge,
                    .Identity = std::move(*identity),
                    .ExpiresAt = now + code_ttl_.count(),
                    .CreatedAt = now};
  if (!store_->SaveCode(r.context, record)) return InternalError(w);
  RedirectToTenant(w, *flow, *one_time, "");
}

// Callers pass either a code or an error and leave the other empty. The query the tenant's URI
// already had is kept, except for names that get a new value here: with "a=1&state=x", state "s"
// and code "c", the pairs become a=1, state=s, code=c.
void Broker::RedirectToTenant(http::ResponseWriter& w, const FlowRecord& flow,
                              const std::string& code, const std::string& error) {
  auto url = ParseUrl(flow.RedirectURI);
  if (!url) return PlainText(w, 400, "invalid redirect_uri");
  httpclient::FormValues query;
  for (auto& [k, v] : httpclient::ParseQueryLenient(url->raw_query)) {
    const bool replaced =
        k == "state" || (!code.empty() && k == "code") || (!error.empty() && k == "error");
    if (!replaced) query.emplace_back(std::move(k), std::move(v));
  }
  query.emplace_back("state", flow.VyrState);
  if (!code.empty()) query.emplace_back("code", code);
  if (!error.empty()) query.emplace_back("error", error);
  Redirect(w, url->WithQuery(httpclient::EncodeForm(std::move(query))));
}

void Broker::MailCallback(http::ResponseWriter& w, http::Request& r) {
  const std::string state =
      httpclient::FirstValue(httpclient::ParseQueryLenient(r.raw_query), "state");
  // The state reads as host, dot, remainder. Hosts contain dots themselves, so the last one
  // splits: "acme.example.com.xyz" gives "acme.example.com". The remainder must therefore hold no
  // dot; it is not examined here.
  const size_t dot = state.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == state.size()) {
    return PlainText(w, 400, "missing or malformed state");
  }
  const std::string host = ToLower(state.substr(0, dot));
  // The host comes from the request, so it has to be a stored route before it may become a
  // redirect target.
  auto known = redirects_->AllowHost(r.context, host);
  if (!known) return InternalError(w);
  if (!*known) return PlainText(w, 400, "unknown tenant host");
  // The query goes on exactly as received, so the tenant sees the full state and whatever else
  // came with it.
  Redirect(w, "https://" + host + "/v1/mail/oauth/callback?" + r.raw_query);
}

void Broker::Token(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadAll(*r.body, kTokenBodyLimit);
  httpclient::FormValues form;
  // A body of another type is left unparsed; the form stays empty and the request fails below on
  // its grant type. A read failure and a parse failure both end up in body and share one answer.
  if (body && IsFormBody(r)) {
    auto parsed = httpclient::ParseForm(*body);
    if (!parsed) body = Fail(parsed.error());
    if (parsed) form = std::move(*parsed);
  }
  if (!body) return TokenError(w, 400, "invalid_request", "could not parse form");
  auto value = [&](std::string_view key) { return httpclient::FirstValue(form, key); };
  if (value("grant_type") != "authorization_code") {
    return TokenError(w, 400, "unsupported_grant_type", "only authorization_code is supported");
  }
  const std::string code = value("code");
  const std::string verifier = value("code_verifier");
  const std::string redirect_uri = value("redirect_uri");
  // Checked before the code is consumed, so a request that forgot a parameter does not use it up.
  if (code.empty() || verifier.empty() || redirect_uri.empty()) {
    return TokenError(w, 400, "invalid_request", "missing code, code_verifier or redirect_uri");
  }
  auto record = store_->ConsumeCode(r.context, code, now_ms_());
  if (!record) {
    return TokenError(w, 400, "invalid_grant", "code is invalid, expired or already used");
  }
  // The code is used up from here on: a wrong verifier burns it.
  if (PkceChallenge(verifier) != record->VyrCodeChallenge) {
    return TokenError(w, 400, "invalid_grant", "PKCE verification failed");
  }
  // An exact string comparison with the URI given to Authorize; even an added trailing slash
  // fails.
  if (redirect_uri != record->RedirectURI) {
    return TokenError(w, 400, "invalid_grant", "redirect_uri mismatch");
  }
  // Signing comes last, after the code is spent, so a failure here means the login has to start
  // again.
  auto assertion = signer_->Sign(record->Tenant, record->Identity);
  if (!assertion) return TokenError(w, 500, "server_error", "could not sign assertion");
  Json(w, 200, {{"assertion", *assertion}});
}

void Broker::Jwks(http::ResponseWriter& w) {
  // The text is serialised already; passing it through Json would turn it into one quoted string.
  JsonText(w, 200, jwks_);
}

}  // namespace steerd::broker
