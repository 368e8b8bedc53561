#pragma once

#include <optional>
#include <string>
#include <string_view>

// The control-channel token: a tenant instance's credential for its
// self-service operations, sent in X-Vyr-Control-Token. The secret is the raw
// bytes of the control secret.
namespace steerd::token::control {

// Mixed into the MAC ahead of the subject; the same wherever tokens of this
// kind are minted and verified.
inline constexpr std::string_view kLabel = "vyr-control-channel:";

// "v1.<subject>.<mac>"; empty when the secret or the subject is empty.
std::string Token(std::string_view secret, std::string_view subject);

// The subject (the tenant id) when the token is genuine, else nullopt.
std::optional<std::string> Verify(std::string_view secret, std::string_view token);

}  // namespace steerd::token::control
