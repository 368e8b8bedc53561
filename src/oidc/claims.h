#pragma once

#include <string>

#include "core/error.h"
#include "oidc/verifier.h"

namespace steerd::oidc {

// The claims operator sign-in reads from a verified ID token. A claim that is
// absent or null reads as empty (false).
struct OperatorClaims {
  std::string subject;
  std::string preferred_username;
  std::string email;
  bool email_verified = false;
};

// Reads the claims strictly: "preferred_username" and "email" must be texts
// and "email_verified" a boolean when present, else the decoding fails with
// the claim's name.
Result<OperatorClaims> DecodeOperatorClaims(const IdToken& token);

}  // namespace steerd::oidc
