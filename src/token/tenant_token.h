#pragma once

#include <optional>
#include <string>
#include <string_view>

// The text format shared by the control-channel and feedback tokens:
// "v1." + subject + "." + unpadded base64url HMAC-SHA256(secret, label + subject).
// The label tells the kinds apart, so a token of one kind never passes as the
// other. Callers use the kind-specific wrappers.
namespace steerd::token::tenant {

// The token, or empty when the secret or the subject is empty: a token made
// with no secret could be forged by anyone and would never verify anyway.
std::string Make(std::string_view label, std::string_view secret, std::string_view subject);

// The subject when the token is well formed and its MAC matches; nullopt
// otherwise, so no caller can act on the subject of a forged token.
std::optional<std::string> Check(std::string_view label, std::string_view secret,
                                 std::string_view token);

}  // namespace steerd::token::tenant
