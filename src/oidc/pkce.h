#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::oidc {

// A fresh PKCE code verifier: 32 random bytes as unpadded base64url (43
// characters, RFC 7636).
Result<std::string> NewCodeVerifier();

// The "S256" code challenge of a verifier: unpadded base64url of the SHA-256
// of its bytes.
std::string S256Challenge(std::string_view verifier);

}  // namespace steerd::oidc
