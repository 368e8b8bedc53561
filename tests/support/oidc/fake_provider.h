#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "httpclient/form.h"

namespace steerd::testing {

// Splits "a=1&b=x+y" into its pairs in order, percent-decoding both sides
// ("+" is a blank). Bad escapes are kept as they are.
httpclient::FormValues ParseForm(std::string_view text);
// The first value of the key, or empty.
std::string FormValue(const httpclient::FormValues& values, std::string_view key);

// Who signs in at the fake provider; empty texts are left out of the token.
struct FakeOidcUser {
  std::string subject = "user-1";
  std::string preferred_username = "alice";
  std::string email = "alice@example.test";
  bool email_verified = true;
  std::string name = "Alice Example";
};

// Ways to make the provider misbehave; all off by default.
struct FakeOidcSwitches {
  bool bad_nonce = false;               // ID tokens carry another nonce than the one asked for
  bool wrong_audience = false;          // ... name another client
  bool wrong_issuer = false;            // ... name another issuer
  bool expired = false;                 // ... expired ten minutes ago
  bool missing_id_token = false;        // token answers have no id_token
  bool bad_signature = false;           // ID tokens are signed by a stray key under a published kid
  bool unpublished_kid = false;         // ... signed by a key whose kid the set never shows
  bool deny_authorization = false;      // the authorization endpoint answers error=access_denied
  bool discovery_wrong_issuer = false;  // the discovery document names another issuer
  // "discovery", "authorize", "token" or "jwks": that endpoint answers 500.
  std::string failing_endpoint;
  // Filler bytes added to every token answer.
  size_t token_answer_padding = 0;
  // A JSON object whose members are laid over the ID token's claims.
  std::string extra_claims;
  // The token endpoint answers after a pause drawn evenly from this to
  // twice this, as a provider far away or busy does.
  std::chrono::milliseconds token_delay{0};
};

// Which client authentication the token endpoint accepts.
enum class FakeClientAuth { kAny, kBasicOnly, kPostOnly };

// The one client the fake provider knows.
struct FakeOidcOptions {
  std::string client_id = "steerd-test";
  std::string client_secret = "test-secret";
  FakeClientAuth accepted_auth = FakeClientAuth::kAny;
  // A path the issuer ends in ("/common/v2.0"); every endpoint lives under it.
  std::string issuer_path;
  // The origin clients reach the provider at ("https://127.0.0.1:<port>" of a
  // TLS front); empty: its own "http://127.0.0.1:<port>".
  std::string public_origin;
};

// An OpenID Connect provider on a loopback port for tests: discovery, an
// authorization endpoint that approves at once (redirecting back with a code
// and the state), a token endpoint that checks the code, the redirect URI, the
// PKCE verifier and the client's authentication, a key set, and RS256 ID
// tokens. Its issuer is "http://127.0.0.1:<port>" followed by the issuer path.
class FakeOidcProvider {
 public:
  using Options = FakeOidcOptions;

  explicit FakeOidcProvider(Options options = {});
  ~FakeOidcProvider();
  FakeOidcProvider(const FakeOidcProvider&) = delete;
  FakeOidcProvider& operator=(const FakeOidcProvider&) = delete;

  const std::string& issuer() const;
  // The issuer without its path.
  std::string origin() const;
  // Where it listens ("127.0.0.1:<port>").
  std::string listen_address() const;
  const Options& options() const;

  void SetSwitches(FakeOidcSwitches switches);
  void SetUser(FakeOidcUser user);
  // Publishes a new key with a new kid and signs with it from now on; the
  // earlier keys stay in the set.
  void RotateKey();
  std::string current_kid() const;

  // An RS256 token over the claims (a JSON object text) with the current key.
  std::string SignWithCurrentKey(std::string_view claims_json) const;

  int discovery_requests() const;
  int jwks_requests() const;
  int token_requests() const;
  // "basic" or "post": how the last accepted token request authenticated.
  std::string last_client_auth() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace steerd::testing
