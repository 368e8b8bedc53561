/*
 * Mints and checks tokens through the shared tenant helpers, passing the same label in both
 * directions so they agree.
 */
#include "token/feedback.h"

#include "token/tenant_token.h"

namespace steerd::token::feedback {

std::string Token(std::string_view secret, std::string_view subject) {
  return tenant::Make(kLabel, secret, subject);
}

std::optional<std::string> Verify(std::string_view secret, std::string_view token) {
  return tenant::Check(kLabel, secret, token);
}

}  // namespace steerd::token::feedback
