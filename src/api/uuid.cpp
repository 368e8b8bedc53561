/*
 * Converts between the 16 raw bytes of an identifier and its text forms. ParseUuid picks the
 * layout from the text's length alone before it looks at a character, and the layouts with dashes
 * share ReadDashed. ToString goes through AppendTo, so both give the same text.
 */
#include "api/uuid.h"

#include <fmt/format.h>

#include "core/hex.h"
#include "core/quote.h"
#include "http/headers.h"

namespace steerd::api {
namespace {

// Where each byte's two digits begin in the dashed form.
constexpr size_t kDigitsAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// Reads fixed positions up to index 35 without a bounds check, so s must hold at least 36
// characters; ParseUuid settles that by length. After a false result the bytes in out are
// meaningless.
bool ReadDashed(std::string_view s, Uuid* out) {
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  // HexValue is negative for a character that is no digit, and OR keeps the sign bit, so one test
  // after the loop catches a bad digit at any position: -1 | 7 is still negative.
  int bad = 0;  // negative once any digit is not one
  for (size_t b = 0; b < 16; ++b) {
    int hi = HexValue(s[kDigitsAt[b]]), lo = HexValue(s[kDigitsAt[b] + 1]);
    bad |= hi | lo;
    out->bytes[b] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return bad >= 0;
}

}  // namespace

std::string Uuid::ToString() const {
  std::string s;
  s.reserve(36);
  AppendTo(s);
  return s;
}

void Uuid::AppendTo(std::string& out) const {
  char text[36];
  size_t n = 0;
  for (size_t i = 0; i < 16; ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, so 32 digits and 4 dashes fill the 36 characters
    // exactly.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
    text[n++] = kHexLower[bytes[i] >> 4];
    text[n++] = kHexLower[bytes[i] & 0xF];
  }
  out.append(text, sizeof text);
}

bool Uuid::IsZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

Result<Uuid> ParseUuid(std::string_view s) {
  Uuid u;
  switch (s.size()) {
    case 36:
      if (!ReadDashed(s, &u)) return Fail("invalid UUID format");
      return u;
    case 45:
      if (!http::EqualFold(s.substr(0, 9), "urn:uuid:")) {
        return Fail(fmt::format("invalid urn prefix: {}", Quote(s.substr(0, 9))));
      }
      if (!ReadDashed(s.substr(9), &u)) return Fail("invalid UUID format");
      return u;
    case 38:
      if (!ReadDashed(s.substr(1, 36), &u)) return Fail("invalid UUID format");
      return u;
    case 32:
      for (size_t i = 0; i < 16; ++i) {
        int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return Fail("invalid UUID format");
        u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return u;
    default:
      return Fail(fmt::format("invalid UUID length: {}", s.size()));
  }
}

// The parse error is dropped, so a caller cannot tell unreadable text from the text of the zero
// id.
Uuid UuidOrZero(std::string_view text) {
  auto u = ParseUuid(text);
  return u ? *u : Uuid{};
}

}  // namespace steerd::api
