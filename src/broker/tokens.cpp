/*
 * Makes the random values of a login and derives the challenges and digests from them.
 */
#include "broker/tokens.h"

#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "oidc/pkce.h"

namespace steerd::broker {

// Without padding, 32 bytes give 43 characters and 16 give 22.
Result<std::string> RandomToken(size_t bytes) {
  auto raw = crypto::RandomBytes(bytes);
  if (!raw) return Wrap(raw.error(), "broker: random source failed");
  return crypto::Base64UrlEncode(*raw);
}

std::string PkceChallenge(std::string_view verifier) { return oidc::S256Challenge(verifier); }

std::string HashToken(std::string_view token) { return crypto::HexEncode(crypto::Sha256(token)); }

}  // namespace steerd::broker
