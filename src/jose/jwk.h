#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "jose/rsa_key.h"

namespace steerd::jose {

// RS256 needs at least this modulus size (RFC 7518 section 3.3); smaller keys
// are refused wherever a key enters.
inline constexpr int kMinRsaBits = 2048;

// One public signing key of a JSON Web Key set.
struct Jwk {
  std::string kid;  // may be empty
  std::string alg;  // may be empty: the key does not restrict its algorithm
  RsaKey key;
};

// The RSA signing keys of a JSON Web Key set document (RFC 7517). Keys of
// other types, keys marked for encryption ("use" other than "sig") and keys
// that cannot be read (bad base64url, a modulus below kMinRsaBits, an even or
// absurd exponent) are left out, so one odd key never disables the others. A
// document that is not a JSON object with a "keys" array fails.
Result<std::vector<Jwk>> ParseJwkSet(std::string_view json);

// One RSA public key as a JWK object: {"kty":"RSA","use":"sig","alg":"RS256",
// "kid":...,"n":...,"e":...}, the kid left out when empty.
std::string RsaPublicJwkJson(const RsaKey& key, std::string_view kid);

// A key set document holding the given keys in order.
std::string JwkSetJson(const std::vector<Jwk>& keys);

}  // namespace steerd::jose
