#include "token/feedback.h"

#include "token/tenant_token.h"

namespace steerd::feedback {

std::string Token(std::string_view secret, std::string_view subject) {
  return tenant_token::Make(kLabel, secret, subject);
}

std::optional<std::string> Verify(std::string_view secret, std::string_view token) {
  return tenant_token::Check(kLabel, secret, token);
}

}  // namespace steerd::feedback
