#include "reconcile/workload_instance.h"

#include "crypto/encoding.h"
#include "crypto/hmac.h"

namespace steerd::reconcile {
namespace {

constexpr size_t kMaxInstanceLength = 23;
constexpr size_t kKeptPrefix = 14;
constexpr size_t kHashDigits = 8;

// Decodes the rune that begins s. Returns its length in bytes, or 0 when the
// first byte does not start a valid UTF-8 sequence (overlong forms,
// surrogates and values past U+10FFFF included); then that one byte counts as
// an invalid rune of its own.
size_t DecodeRune(std::string_view s, char32_t& rune) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    rune = (char32_t(b0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      rune = (char32_t(b0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      return 3;
    }
    return 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      rune = (char32_t(b0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
             (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      return 4;
    }
  }
  return 0;
}

// The ASCII letter or digit a rune lower-cases to, or 0 when its lower case
// is none. Besides A-Z only two runes have an ASCII lower case: the Kelvin
// sign (U+212A) and the capital I with dot above (U+0130), taken with its
// one-rune lower case "i".
char LowerAlnum(char32_t r) {
  if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) return static_cast<char>(r);
  if (r >= 'A' && r <= 'Z') return static_cast<char>(r - 'A' + 'a');
  if (r == 0x212A) return 'k';
  if (r == 0x0130) return 'i';
  return 0;
}

std::string_view TrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string FoldSlugRunes(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    size_t n = DecodeRune(text.substr(i), rune);
    if (n == 0) {
      folded.push_back('-');
      i++;
      continue;
    }
    char c = LowerAlnum(rune);
    folded.push_back(c != 0 ? c : '-');
    i += n;
  }
  return folded;
}

std::string WorkloadInstance(std::string_view slug) {
  std::string trimmed(TrimDashes(FoldSlugRunes(slug)));
  if (trimmed.empty()) return "x";
  if (trimmed.size() <= kMaxInstanceLength) return trimmed;
  std::string_view head = std::string_view(trimmed).substr(0, kKeptPrefix);
  while (!head.empty() && head.back() == '-') head.remove_suffix(1);
  const std::string digest = crypto::HexEncode(crypto::Sha256(slug));
  return std::string(head) + "-" + digest.substr(0, kHashDigits);
}

}  // namespace steerd::reconcile
