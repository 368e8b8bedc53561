/*
 * Makes the two halves of PKCE: the secret verifier for the code exchange and the challenge for
 * the authorization URL.
 */
#include "oidc/pkce.h"

#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "crypto/random.h"

namespace steerd::oidc {

Result<std::string> NewCodeVerifier() {
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return Wrap(bytes.error(), "PKCE verifier");
  return crypto::Base64UrlEncode(*bytes);
}

std::string S256Challenge(std::string_view verifier) {
  // Hashes the verifier's text, not the 32 bytes behind it.
  return crypto::Base64UrlEncode(crypto::Sha256(verifier));
}

}  // namespace steerd::oidc
