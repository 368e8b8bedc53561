#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "jose/rsa_key.h"

namespace steerd::jose {

// The protected header fields that verification looks at.
struct JwsHeader {
  std::string alg;
  std::string kid;
  std::string typ;
};

// A compact JWS split and decoded, not yet verified.
struct CompactJws {
  JwsHeader header;
  std::string payload;        // the decoded payload bytes
  std::string signing_input;  // "<header>.<payload>" exactly as received
  std::string signature;      // the decoded signature bytes
};

// Splits "header.payload.signature" and decodes the parts. Fails on anything
// but three unpadded base64url parts, a header that is not a JSON object
// with a text "alg", and a header with "crit" (no extension is understood).
Result<CompactJws> ParseCompact(std::string_view token);

// RSASSA-PKCS1-v1_5 with SHA-256 over the signing input.
Status VerifyRs256(const RsaKey& key, std::string_view signing_input, std::string_view signature);

// The compact RS256 JWS of the payload, with a header of "alg", then "kid"
// and "typ" when they are not empty. The key must hold its private half.
Result<std::string> SignRs256(const RsaKey& key, std::string_view kid, std::string_view typ,
                              std::string_view payload);

}  // namespace steerd::jose
