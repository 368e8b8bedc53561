#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::broker {

// Correlation values, PKCE verifiers and one-time codes carry 32 random bytes,
// nonces 16.
inline constexpr size_t kTokenBytes = 32;
inline constexpr size_t kNonceBytes = 16;

// That many bytes from the cryptographic random source as unpadded base64url.
Result<std::string> RandomToken(size_t bytes);

// The PKCE "S256" challenge of a verifier (RFC 7636).
std::string PkceChallenge(std::string_view verifier);

// Lower-case hex of the SHA-256 of the text: what the database keeps of a
// correlation value or a code, so a leaked table cannot replay a login.
std::string HashToken(std::string_view token);

}  // namespace steerd::broker
