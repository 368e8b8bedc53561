/*
 * Converts between raw bytes and percent-encoded text. Both public decoders share one loop and
 * differ only at a broken escape, where the strict one stops and reports its offset and the
 * lenient one carries on. Encoding and decoding give back the same bytes when both use the same
 * meaning for "+" and "+" is not among the kept characters.
 */
#include "core/percent.h"

#include <fmt/format.h>

#include "core/hex.h"

namespace steerd::inline core {
namespace {

// Decodes text into out; returns the offset of the first broken escape, or
// npos. A lenient decode keeps such an escape as written and goes on.
size_t Decode(std::string_view text, PlusAs plus, bool lenient, std::string& out) {
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus == PlusAs::kSpace) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // An escape cut off by the end of the text counts as broken. For "%4a" the digits are 4 and
    // 10, which give the byte 0x4A, "J".
    const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (!lenient) return i;
      // Only the "%" is copied and the next character is examined afresh, so "%%41" becomes "%A".
      out.push_back(c);
      continue;
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return std::string_view::npos;
}

}  // namespace

std::string PercentEncode(std::string_view text, PlusAs plus, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    // Tested before the blank, so a blank listed in keep stays a blank even with PlusAs::kSpace. A
    // "+" not in keep becomes "%2B" and cannot be mistaken for a blank.
    if (unreserved || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus == PlusAs::kSpace) {
      out += '+';
    } else {
      out += '%';
      AppendHexByte(out, c, kHexUpper);
    }
  }
  return out;
}

Result<std::string> PercentDecode(std::string_view text, PlusAs plus) {
  std::string out;
  if (size_t bad = Decode(text, plus, false, out); bad != std::string_view::npos) {
    // substr stops at the end of the text, so "a%4" reports just "%4".
    return Fail(fmt::format("invalid URL escape {:?}", text.substr(bad, 3)));
  }
  return out;
}

std::string PercentDecodeLenient(std::string_view text, PlusAs plus) {
  std::string out;
  Decode(text, plus, true, out);
  return out;
}

}  // namespace steerd::inline core
