#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/client.h"
#include "httpclient/form.h"
#include "oidc/discovery.h"
#include "oidc/verifier.h"

namespace steerd::oidc {

// The relying party's settings at one provider.
struct ClientConfig {
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;
  std::vector<std::string> scopes;
  // Multi-tenant providers: take the issuer above as the provider's whatever
  // its discovery document names, and leave the tokens' "iss" to the caller.
  bool issuer_from_config = false;
  std::chrono::seconds leeway{30};
  // Discovery, key-set and token requests; each is also bounded by the
  // caller's context.
  httpclient::Options http{.timeout = std::chrono::seconds(30), .max_body_bytes = 1u << 20};
  // The clock of the ID-token checks; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// A successful answer of the token endpoint.
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  int64_t expires_in = 0;  // seconds; 0 when not given
  // The raw ID token; empty when the answer had none or it was not a text.
  std::string id_token;
};

// How the client secret reaches the token endpoint.
enum class ClientAuthStyle { kUnknown, kBasic, kPost };

// An OpenID Connect relying party for the authorization-code flow with PKCE
// (S256) and a nonce. One login with it:
//   verifier = NewCodeVerifier(); state and nonce are the caller's random texts
//   redirect the browser to AuthCodeUrl(state, nonce, S256Challenge(verifier))
//   on the callback: Exchange(ctx, code, verifier); the id_token must be
//   non-empty; Verify(ctx, id_token); CheckNonce(token, nonce); then read the
//   claims (DecodeOperatorClaims, or IdToken::claims_json). Made by discovery; copies share the key-set cache and
// the learnt client-authentication style, and are safe to use from many
// threads.
class Client {
 public:
  // Discovers the provider and sets up the ID-token verifier. Errors are the
  // bare cause; callers say that discovery failed.
  static Result<Client> Discover(const Context& ctx, ClientConfig config);

  const ProviderMetadata& metadata() const;
  const ClientConfig& config() const;

  // The authorization endpoint with client_id, code_challenge and
  // code_challenge_method "S256" (when a challenge is given), nonce (when
  // given), redirect_uri, response_type "code", scope (the scopes joined by
  // one blank), state and the extra values, sorted by name.
  std::string AuthCodeUrl(std::string_view state, std::string_view nonce,
                          std::string_view code_challenge, httpclient::FormValues extra = {}) const;

  // Redeems an authorization code (grant_type authorization_code, code,
  // redirect_uri, code_verifier). The client authenticates with HTTP Basic
  // first; when that request fails it is sent once more with the secret as
  // form fields, and the style that worked is kept for later exchanges. Any
  // failure (transport, an error answer, a malformed answer, one without an
  // access token) is one error.
  Result<TokenResponse> Exchange(const Context& ctx, std::string_view code,
                                 std::string_view code_verifier) const;

  // Verifies an ID token of this provider for this client (see
  // IdTokenVerifier); the nonce is left to CheckNonce.
  Result<IdToken> Verify(const Context& ctx, std::string_view raw_id_token) const;

  // The style the last successful exchange used; kUnknown before any.
  ClientAuthStyle LearntAuthStyle() const;
  // How many times the provider's key set has been fetched.
  int KeySetFetches() const;

  struct State;

 private:
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Result<TokenResponse> ExchangeWith(const Context& ctx, ClientAuthStyle style,
                                     std::string_view code, std::string_view code_verifier) const;
  std::shared_ptr<State> state_;
};

}  // namespace steerd::oidc
