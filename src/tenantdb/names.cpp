#include "tenantdb/names.h"

#include "core/utf8.h"
#include "crypto/encoding.h"
#include "crypto/hmac.h"

namespace steerd::tenantdb {
namespace {

constexpr std::string_view kTenantPrefix = "vyr_t_";
// Exactly 24 ASCII characters; part of every tenant's signing key.
constexpr std::string_view kSigningLabel = "steerd-access-signing-v1";
static_assert(kSigningLabel.size() == 24);

constexpr size_t kHashSuffixHex = 8;

// The next code point of UTF-8 text and its length; an invalid byte reads as
// one replacement character, as a lenient decoder does.
char32_t NextCodePoint(std::string_view s, size_t& len) {
  char32_t rune = 0;
  len = DecodeRune(s, rune);
  if (len > 0) return rune;
  len = 1;
  return 0xFFFD;
}

// The ASCII letter a code point lower-cases to, or 0. Beyond A-Z only the
// Kelvin sign and the dotted capital I lower-case into ASCII.
char AsciiLower(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp - 'A' + 'a');
  if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_') {
    return static_cast<char>(cp);
  }
  if (cp == 0x212A) return 'k';
  if (cp == 0x0130) return 'i';
  return 0;
}

std::string HmacHex(std::string_view secret, std::string_view message) {
  return crypto::HexEncode(crypto::HmacSha256(secret, message));
}

}  // namespace

std::string Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char c = AsciiLower(NextCodePoint(text.substr(i), len));
    out += c ? c : '_';
    i += len;
  }
  size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "x";
  size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

Names TenantNames(std::string_view slug) {
  std::string name = std::string(kTenantPrefix) + Sanitize(slug);
  if (name.size() > kMaxIdentifierBytes) {
    std::string hash = crypto::HexEncode(crypto::Sha256(name)).substr(0, kHashSuffixHex);
    name = name.substr(0, kMaxIdentifierBytes - kHashSuffixHex - 1) + "_" + hash;
  }
  return Names{name, name};
}

std::string RolePassword(std::string_view secret, std::string_view tenant_id) {
  return HmacHex(secret, tenant_id).substr(0, 32);
}

std::string SigningKey(std::string_view secret, std::string_view tenant_id) {
  return HmacHex(secret, std::string(kSigningLabel) + std::string(tenant_id));
}

}  // namespace steerd::tenantdb
