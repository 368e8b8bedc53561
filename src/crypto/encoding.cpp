/*
 * Converts bytes to and from hexadecimal and base64 text. Both base64 variants share Encode and
 * DecodeBody and differ in the alphabet and in padding, which Base64Decode strips before the
 * shared decoder runs. Decoding stops at the first illegal character and reports its offset.
 */
#include "crypto/encoding.h"

#include <array>
#include <cstdint>

#include "core/hex.h"
#include "core/quote.h"

namespace steerd::crypto {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its 6-bit value, or -1 outside the alphabet.
std::array<int8_t, 256> DecodeTable(const char* alphabet) {
  std::array<int8_t, 256> table;
  table.fill(-1);
  for (int i = 0; i < 64; i++)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

// Takes three bytes as one 24-bit number and writes it as four 6-bit digits: "Man" is 0x4D616E,
// digits 19, 22, 5 and 46, so "TWFu" in the standard alphabet.
std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left over needs two characters and two bytes need three, with the missing low bits
  // zero. "M" becomes "TQ", followed by "==" when padded.
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

Error IllegalAt(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

// Decodes the unpadded body; a trailing group of one character is illegal.
Result<std::string> DecodeBody(std::string_view in, const std::array<int8_t, 256>& table) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  // acc collects 6 bits per character and bits counts those not yet written. Older bits may shift
  // out at the top, since the mask picks only the current byte. For "TWE", the second character
  // completes "M" and leaves 4 bits, the third completes "a" and leaves 2.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); i++) {
    int8_t v = table[static_cast<unsigned char>(in[i])];
    if (v < 0) return std::unexpected(IllegalAt(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A lone character carries 6 bits, too few for a byte. Testing after the loop lets an illegal
  // character be reported first.
  if (in.size() % 4 == 1) return std::unexpected(IllegalAt(in.size() - 1));
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    AppendHexByte(out, c);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Written as i + 1 because size() - 1 would wrap on empty text.
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      size_t at = hi < 0 ? i : i + 1;
      return Fail("invalid hex byte " + Quote(text.substr(at, 1)) + " at offset " +
                  std::to_string(at));
    }
    out += static_cast<char>((hi << 4) | lo);
  }
  // A single digit is left. "abz" reports the bad character at offset 2, while "abc" reports the
  // odd length.
  if (i < text.size()) {
    if (HexValue(text[i]) < 0) {
      return Fail("invalid hex byte " + Quote(text.substr(i, 1)) + " at offset " +
                  std::to_string(i));
    }
    return Fail("odd length hex string");
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStdAlphabet, true); }

Result<std::string> Base64Decode(std::string_view text) {
  static const auto table = DecodeTable(kStdAlphabet);
  // The offset is the start of the incomplete group: 4 for a text of 6 characters.
  if (text.size() % 4 != 0) return std::unexpected(IllegalAt(text.size() / 4 * 4));
  // At most two "=" are removed. Any further one stays in the body and is refused there, so "A==="
  // fails at offset 1.
  size_t body = text.size();
  while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') body--;
  return DecodeBody(text.substr(0, body), table);
}

std::string Base64UrlEncode(std::string_view bytes) { return Encode(bytes, kUrlAlphabet, false); }

Result<std::string> Base64UrlDecode(std::string_view text) {
  // Built once, on the first call, and shared by later ones.
  static const auto table = DecodeTable(kUrlAlphabet);
  return DecodeBody(text, table);
}

}  // namespace steerd::crypto
