#pragma once

#include <optional>
#include <string>
#include <string_view>

// The feedback token: a tenant instance's credential for the feedback intake,
// sent in X-Vyr-Feedback-Token. Same format as the control-channel token
// under its own label, so neither passes as the other.
namespace steerd::token::feedback {

// Mixed into the MAC ahead of the subject; the same wherever tokens of this
// kind are minted and verified.
inline constexpr std::string_view kLabel = "vyr-feedback:";

// "v1.<subject>.<mac>"; empty when the secret or the subject is empty.
std::string Token(std::string_view secret, std::string_view subject);

// The subject (the tenant id) when the token is genuine, else nullopt.
std::optional<std::string> Verify(std::string_view secret, std::string_view token);

}  // namespace steerd::token::feedback
