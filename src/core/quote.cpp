/*
 * Writes text as a quoted, escaped string, one code point at a time. Each is tried first against
 * the named escapes, then copied if it is printable, and otherwise written as a hexadecimal escape
 * whose width depends on its value. Bytes that do not decode are escaped singly.
 */
#include "core/quote.h"

#include <cstdint>

#include "core/hex.h"
#include "core/utf8.h"

namespace steerd::inline core {
namespace {

// Refuses characters that are invisible or change how nearby text is shown, such as zero-width
// marks and direction overrides, so that they appear as escapes in a message.
bool Printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  if (r == 0xAD) return false;               // soft hyphen
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Planes 15 and 16 are private use as well.
  if (r >= 0xF0000) return false;
  return true;
}

void HexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexLower[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t r = 0;
    size_t n = DecodeRune(text, r);
    // Dropping a single byte lets decoding pick up again at the next valid character.
    if (n == 0) {
      HexEscape(out, 'x', static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    switch (r) {
      // These two are handled here because JSON has no such escapes and ShortEscape serves JSON
      // too.
      case '\a':
        out += "\\a";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Must come before the printable test, which would let a quote or backslash through
        // unescaped.
        if (std::string_view e = ShortEscape(r); !e.empty()) {
          out += e;
        } else if (Printable(r)) {
          out.append(text.substr(0, static_cast<size_t>(n)));
        } else if (r < 0x80) {
          HexEscape(out, 'x', r, 2);
        } else if (r < 0x10000) {
          HexEscape(out, 'u', r, 4);
        } else {
          HexEscape(out, 'U', r, 8);
        }
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  out += '"';
  return out;
}

}  // namespace steerd::inline core
