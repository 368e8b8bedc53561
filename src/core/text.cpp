#include "core/text.h"

namespace steerd::inline core {

size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  switch (b0) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    default:
      break;
  }
  if (b0 < 0xC2 || s.size() < 2) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  // A valid UTF-8 sequence has one encoding, and lead bytes never occur inside
  // one, so matching the exact bytes finds the same characters a decoder would.
  if (b0 == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
  if (b0 != 0xE2) return 0;
  if (b1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F.
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
    return 0;
  }
  return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  // A last byte that is ASCII and no blank ends no space (multi-byte spaces
  // end in bytes above 0x7f): the common case needs no scan.
  if (!s.empty()) {
    unsigned char last = static_cast<unsigned char>(s.back());
    if (last < 0x80 && SpaceAt(s.substr(s.size() - 1)) == 0) return s;
  }
  // Scan forward so multi-byte spaces at the end are recognised whole.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = SpaceAt(s.substr(i))) {
      i += n;
    } else {
      i++;
      end = i;
    }
  }
  return s.substr(0, end);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string FlattenLogValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = SpaceAt(s.substr(i))) {
      gap = true;
      i += n;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += s[i++];
  }
  return out;
}

}  // namespace steerd::core
