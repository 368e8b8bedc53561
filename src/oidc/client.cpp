/*
 * Runs the relying party's side of a login: discovery builds one State, and the URL building, the
 * code exchange and the token verification all work from it. Copies of a client point to the same
 * State. Exchange learns which client authentication the token endpoint accepts and stores it
 * there under the mutex. The key set is shared between State and the verifier, so the fetch count
 * includes the fetches that Verify causes.
 */
#include "oidc/client.h"

#include <fmt/core.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "crypto/encoding.h"
#include "oidc/fetch.h"

namespace steerd::oidc {

// Discover fills this by position, so the order of the members matters. The mutex makes it neither
// copyable nor movable, which is why it is built in place and held by shared pointer.
struct Client::State {
  ClientConfig config;
  ProviderMetadata metadata;
  httpclient::Client http;
  std::shared_ptr<RemoteKeySet> keys;
  IdTokenVerifier verifier;
  mutable std::mutex mu;
  ClientAuthStyle auth_style = ClientAuthStyle::kUnknown;  // guarded by mu
};

namespace {

// Reads a 2xx token answer (RFC 6749 section 5.1).
Result<TokenResponse> ReadTokenAnswer(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("token answer is not a JSON object");
  // A member that is missing or not a text reads as empty, so only a lack of access_token makes
  // the answer fail.
  auto text = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  TokenResponse out;
  out.access_token = text("access_token");
  out.token_type = text("token_type");
  out.refresh_token = text("refresh_token");
  out.id_token = text("id_token");
  if (auto it = doc.find("expires_in"); it != doc.end()) {
    if (it->is_number()) {
      out.expires_in = it->get<int64_t>();
    } else if (it->is_string()) {
      // Accepts the lifetime sent as a text too: "3600" gives 3600, and a text without leading
      // digits gives 0, the same as not given.
      out.expires_in = std::strtoll(it->get<std::string>().c_str(), nullptr, 10);
    }
  }
  if (out.access_token.empty()) return Fail("token answer has no access_token");
  return out;
}

// The failure of an error answer (RFC 6749 section 5.2), with the provider's
// error code and description when it sent them.
Error TokenError(int status, std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  // A discarded parse is not an object, so a body that is no JSON, such as an HTML error page,
  // falls through to the excerpt below.
  if (doc.is_object() && doc.contains("error") && doc["error"].is_string()) {
    std::string msg =
        fmt::format("token endpoint answered {}: {}", status, doc["error"].get<std::string>());
    if (auto d = doc.find("error_description"); d != doc.end() && d->is_string()) {
      // The description is free text from the provider, so it is flattened and shortened like a
      // raw body.
      msg += ": " + BodyExcerpt(d->get<std::string>());
    }
    return Error(msg);
  }
  return Error(fmt::format("token endpoint answered {}: {}", status, BodyExcerpt(body)));
}

}  // namespace

// Sets up everything a login needs, but fetches only the discovery document; the key set waits for
// the first Verify.
Result<Client> Client::Discover(const Context& ctx, ClientConfig config) {
  httpclient::Client http(config.http);
  auto meta = oidc::Discover(ctx, http, config.issuer, config.issuer_from_config);
  if (!meta) return std::unexpected(meta.error());
  // One key set serves both the verifier and State, so both see the same cache and counter.
  auto keys = std::make_shared<RemoteKeySet>(http, meta->jwks_uri);
  // The issuer comes from the metadata, where discovery has already settled it: the configured one
  // when issuer_from_config is set, else one equal to it.
  VerifierConfig vc{.issuer = meta->issuer,
                    .client_id = config.client_id,
                    .algorithms = meta->id_token_signing_algs,
                    .skip_issuer_check = config.issuer_from_config,
                    .leeway = config.leeway,
                    .now = config.now};
  IdTokenVerifier verifier(std::move(vc), keys);
  // The verifier's settings were copied from config and meta above, so both can be moved from now;
  // moving them earlier would leave those settings empty. The mutex and auth_style keep their
  // defaults.
  auto state = std::shared_ptr<State>(new State{
      std::move(config), std::move(*meta), std::move(http), std::move(keys), std::move(verifier)});
  return Client(std::move(state));
}

const ProviderMetadata& Client::metadata() const { return state_->metadata; }
const ClientConfig& Client::config() const { return state_->config; }

std::string Client::AuthCodeUrl(std::string_view state, std::string_view nonce,
                                std::string_view code_challenge,
                                httpclient::FormValues extra) const {
  const ClientConfig& c = state_->config;
  std::string scope;
  // The blank goes before each scope but the first: "openid" and "email" give "openid email".
  for (const auto& s : c.scopes) scope += (scope.empty() ? "" : " ") + s;
  httpclient::FormValues values = {
      {"client_id", c.client_id}, {"redirect_uri", c.redirect_url}, {"response_type", "code"},
      {"scope", scope},           {"state", std::string(state)},
  };
  // The method is sent only together with a challenge, as it means nothing alone.
  if (!code_challenge.empty()) {
    values.emplace_back("code_challenge", std::string(code_challenge));
    values.emplace_back("code_challenge_method", "S256");
  }
  if (!nonce.empty()) values.emplace_back("nonce", std::string(nonce));
  // Extra values are added to the list as they are; one that repeats a name from above does not
  // replace the earlier entry.
  for (auto& kv : extra) values.push_back(std::move(kv));
  return httpclient::AppendQuery(state_->metadata.authorization_endpoint, std::move(values));
}

// Makes one attempt in the given style. It neither reads nor records the learnt style, which is
// left to Exchange, and any style but kBasic sends the secret in the form.
Result<TokenResponse> Client::ExchangeWith(const Context& ctx, ClientAuthStyle style,
                                           std::string_view code,
                                           std::string_view code_verifier) const {
  const ClientConfig& c = state_->config;
  httpclient::FormValues form = {
      {"grant_type", "authorization_code"},
      {"code", std::string(code)},
      {"code_verifier", std::string(code_verifier)},
  };
  if (!c.redirect_url.empty()) form.emplace_back("redirect_uri", c.redirect_url);
  httpclient::Request req{.method = "POST", .url = state_->metadata.token_endpoint};
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  if (style == ClientAuthStyle::kBasic) {
    // RFC 6749 section 2.3.1: both halves are form-encoded before base64.
    req.headers.Set("Authorization",
                    "Basic " + crypto::Base64Encode(httpclient::QueryEscape(c.client_id) + ":" +
                                                    httpclient::QueryEscape(c.client_secret)));
  } else {
    // In this style the credentials travel in the body, so they must be added before the form is
    // encoded below.
    form.emplace_back("client_id", c.client_id);
    form.emplace_back("client_secret", c.client_secret);
  }
  req.body = httpclient::EncodeForm(std::move(form));
  auto resp = state_->http.Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  // An answer outside 2xx becomes an error here, so Exchange treats a refusal and a transport
  // failure alike.
  if (resp->status < 200 || resp->status > 299) return Fail(TokenError(resp->status, resp->body));
  return ReadTokenAnswer(resp->body);
}

// Uses the learnt style when there is one, else tries Basic and then form fields, and remembers
// the one that worked.
Result<TokenResponse> Client::Exchange(const Context& ctx, std::string_view code,
                                       std::string_view code_verifier) const {
  ClientAuthStyle known;
  {
    // The lock covers only the copy, never a request, so a slow token endpoint does not block
    // other logins. Several first exchanges may therefore each try out the styles.
    std::lock_guard lock(state_->mu);
    known = state_->auth_style;
  }
  // A known style gets one attempt: its failure goes back to the caller as it is, and the learnt
  // style stays.
  if (known != ClientAuthStyle::kUnknown) return ExchangeWith(ctx, known, code, code_verifier);

  // Any failure counts, not just a refused secret: a 200 answer without an access token also leads
  // to the second attempt.
  auto basic = ExchangeWith(ctx, ClientAuthStyle::kBasic, code, code_verifier);
  if (basic) {
    std::lock_guard lock(state_->mu);
    state_->auth_style = ClientAuthStyle::kBasic;
    return basic;
  }
  // Retrying cannot help once the caller has given up.
  if (ctx.Done()) return basic;
  auto post = ExchangeWith(ctx, ClientAuthStyle::kPost, code, code_verifier);
  if (post) {
    // Stored only after a success, so when both attempts fail the style stays unknown and the next
    // exchange tries both again.
    std::lock_guard lock(state_->mu);
    state_->auth_style = ClientAuthStyle::kPost;
    return post;
  }
  // The first answer usually tells more (the retry finds the code spent), the
  // second matters when the provider refused the Basic style: keep both.
  return Fail(fmt::format("with HTTP Basic client authentication: {}; with form fields: {}",
                          basic.error().Message(), post.error().Message()));
}

Result<IdToken> Client::Verify(const Context& ctx, std::string_view raw_id_token) const {
  return state_->verifier.Verify(ctx, raw_id_token);
}

// Takes the lock because an exchange on another thread may be writing the style.
ClientAuthStyle Client::LearntAuthStyle() const {
  std::lock_guard lock(state_->mu);
  return state_->auth_style;
}

int Client::KeySetFetches() const { return state_->keys->Fetches(); }

}  // namespace steerd::oidc
