#include "tenantdb/names.h"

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
  auto b = static_cast<unsigned char>(s[0]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b : b & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are invalid too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    len = 1;
    return 0xFFFD;
  }
  len = n;
  return cp;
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
