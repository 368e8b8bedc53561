/*
 * Make writes version, subject and MAC as three parts joined by dots. Check splits such a text,
 * rebuilds the whole token through Make from the subject it found and compares the two, so both
 * directions share one definition of the format.
 */
#include "token/tenant_token.h"

#include "crypto/encoding.h"
#include "crypto/hmac.h"

namespace steerd::token::tenant {
namespace {

constexpr std::string_view kVersion = "v1";

}  // namespace

std::string Make(std::string_view label, std::string_view secret, std::string_view subject) {
  if (secret.empty() || subject.empty()) return {};
  std::string message(label);
  message += subject;
  std::string token(kVersion);
  token += '.';
  token += subject;
  token += '.';
  token += crypto::Base64UrlEncode(crypto::HmacSha256(secret, message));
  return token;
}

std::optional<std::string> Check(std::string_view label, std::string_view secret,
                                 std::string_view token) {
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // Exactly two dots are accepted, so a subject must hold none: a token made for "a.b" is refused
  // here.
  if (token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  if (token.substr(0, first) != kVersion) return std::nullopt;
  const std::string_view subject = token.substr(first + 1, second - first - 1);
  if (subject.empty() || secret.empty()) return std::nullopt;
  // The compare takes constant time, so its duration does not tell how much of a guess matched.
  if (!crypto::ConstantTimeEqual(token, Make(label, secret, subject))) return std::nullopt;
  return std::string(subject);
}

}  // namespace steerd::token::tenant
