#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "oidc/keyset.h"

namespace steerd::oidc {

// A verified ID token: the registered claims the checks used, and the whole
// claim set as JSON text for callers that read more.
struct IdToken {
  std::string raw;
  std::string issuer;
  std::string subject;
  std::vector<std::string> audience;
  int64_t expiry = 0;     // Unix seconds
  int64_t issued_at = 0;  // Unix seconds; 0 when absent
  std::string nonce;      // empty when absent
  std::string claims_json;
};

struct VerifierConfig {
  // The issuer every token must name ("iss"), unless skip_issuer_check.
  std::string issuer;
  // Must be among the token's audiences ("aud").
  std::string client_id;
  // The algorithms the provider lists; empty means RS256. Only RS256 can be
  // verified, so a token in any other listed algorithm fails too.
  std::vector<std::string> algorithms;
  // For providers whose tokens carry per-directory issuers; the caller then
  // checks IdToken::issuer itself.
  bool skip_issuer_check = false;
  // Allowed clock difference for "exp" and "nbf".
  std::chrono::seconds leeway{30};
  // The clock; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Checks ID tokens as OpenID Connect Core 1.0 asks for the authorization-code
// flow: RS256 signature by a key of the provider's set, issuer, audience,
// expiry (and "nbf" when present). The nonce is the caller's check
// (CheckNonce), since callers answer it differently.
class IdTokenVerifier {
 public:
  IdTokenVerifier(VerifierConfig config, std::shared_ptr<RemoteKeySet> keys);

  Result<IdToken> Verify(const Context& ctx, std::string_view raw_token) const;

  const VerifierConfig& config() const { return config_; }

 private:
  VerifierConfig config_;
  std::shared_ptr<RemoteKeySet> keys_;
};

// Whether the token carries exactly the expected nonce, compared in constant
// time; fails with "id token nonce mismatch". An empty expectation never
// matches.
Status CheckNonce(const IdToken& token, std::string_view expected);

}  // namespace steerd::oidc
