#pragma once

// Hexadecimal digits, both ways, for every text format that writes bytes as
// two digits (escapes, identifiers, digests, percent-encoding).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace steerd::inline core {

inline constexpr std::string_view kHexLower = "0123456789abcdef";
inline constexpr std::string_view kHexUpper = "0123456789ABCDEF";

namespace hex_internal {
inline constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<int8_t>(10 + i);
    table['A' + i] = static_cast<int8_t>(10 + i);
  }
  return table;
}();
}  // namespace hex_internal

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int HexValue(char c) { return hex_internal::kValues[static_cast<unsigned char>(c)]; }

// Appends the byte as two digits taken from digits (kHexLower or kHexUpper).
inline void AppendHexByte(std::string& out, unsigned char byte,
                          std::string_view digits = kHexLower) {
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

}  // namespace steerd::inline core
