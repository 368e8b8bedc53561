#pragma once

#include <cstddef>
#include <string_view>

namespace steerd::inline core {

// Decodes the rune that begins s. Returns its length in bytes, or 0 when s is
// empty or its first byte does not start a valid UTF-8 sequence (overlong
// forms, surrogates and values past U+10FFFF included); callers then take
// that one byte as an invalid rune of its own.
size_t DecodeRune(std::string_view s, char32_t& rune);

// The length of the valid UTF-8 sequence at s[i], or 0 when there is none.
inline size_t RuneLength(std::string_view s, size_t i) {
  char32_t rune = 0;
  return DecodeRune(s.substr(i), rune);
}

}  // namespace steerd::core
