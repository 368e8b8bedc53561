#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

// The service token: a short-lived HS256 JSON Web Token with which the
// control plane calls a tenant's own administration API, signed with the
// tenant's access signing key.
namespace steerd::token {

struct Request {
  std::string key;                  // access signing key, hexadecimal
  std::string subject;              // "sub"; left out when empty
  std::vector<std::string> claims;  // "claims"; left out when empty
  std::string id;                   // "jti", the purpose; left out when empty
  std::chrono::system_clock::time_point now;
  Duration ttl{0};  // zero or negative means one hour

  Duration Ttl() const;
};

// The compact JWS: header {"alg":"HS256","typ":"JWT"}, payload with "iss"
// "urn:vyr:auth", "aud" "vyr", "exp", "iat", "nbf" in whole seconds and the
// request's optional claims. Fails with "decode access signing key: ...",
// "build token signer: ..." (a key shorter than the 32 bytes HS256 requires)
// or "mint token: ..." (text that is not valid UTF-8).
Result<std::string> Mint(const Request& req);

}  // namespace steerd::token
