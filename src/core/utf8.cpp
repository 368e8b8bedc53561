/*
 * Decodes UTF-8 strictly and repairs text cut at either end. DecodeRune is the judge of validity,
 * and ValidUtf8 reaches it through RuneLength for each position. CutShort repeats its lead and
 * second-byte ranges for sequences that lack bytes, so the two must change together.
 */
#include "core/utf8.h"

#include <algorithm>

namespace steerd::inline core {

// rune is written only on success; on 0 the caller's value stays as it was.
size_t DecodeRune(std::string_view s, char32_t& rune) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds test comes first, so a sequence cut off by the end of s fails instead of being read
  // past it.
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
    // After 0xE0 a lower second byte would be an overlong form, and after 0xED a higher one would
    // be a surrogate.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      // The bytes E2 82 AC give 0x2000 | 0x80 | 0x2C = U+20AC.
      rune = (char32_t(b0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      return 3;
    }
    return 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After 0xF0 the floor excludes overlong forms, and after 0xF4 the ceiling stops at U+10FFFF.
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

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr size_t kMaxRuneBytes = 4;

bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Whether s is all there is of a valid sequence that needs more bytes than
// s holds: the head of a character cut off by the end of the text.
bool CutShort(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  // With all needed bytes present the sequence is wrong, not cut. E2 82 alone counts as cut short,
  // E0 80 does not.
  if (need == 0 || s.size() >= need) return false;
  if (s.size() > 1 && (b(1) < lo || b(1) > hi)) return false;
  for (size_t i = 2; i < s.size(); ++i) {
    if (!Continuation(b(i))) return false;
  }
  return true;
}

}  // namespace

std::string ValidUtf8(std::string_view s, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(s.size(), max_bytes));
  for (size_t i = 0; i < s.size();) {
    size_t n = RuneLength(s, i);
    std::string_view piece = s.substr(i, n);
    if (n == 0) {
      if (s.size() - i < kMaxRuneBytes && CutShort(s.substr(i))) break;
      piece = kReplacement;
      n = 1;
    }
    // out never exceeds max_bytes, so the subtraction cannot wrap. A replacement takes three bytes
    // of the limit although it stands for one input byte.
    if (piece.size() > max_bytes - out.size()) break;
    out.append(piece);
    i += n;
  }
  return out;
}

std::string_view SkipCutRune(std::string_view tail) {
  size_t skip = 0;
  // A character has at most three continuation bytes, so a fourth cannot belong to the cut one and
  // is kept.
  while (skip < tail.size() && skip < kMaxRuneBytes - 1 &&
         Continuation(static_cast<unsigned char>(tail[skip]))) {
    ++skip;
  }
  return tail.substr(skip);
}

}  // namespace steerd::inline core
