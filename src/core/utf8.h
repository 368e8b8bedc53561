#pragma once

#include <cstddef>
#include <string>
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

// Text from outside (a peer's answer, a program's output, either of them cut
// to a length) as valid UTF-8 of at most max_bytes bytes, for a message or a
// column that holds nothing else: each byte that starts no valid sequence
// becomes U+FFFD, a character the end of s cuts short is left out, and the
// result ends between two characters.
std::string ValidUtf8(std::string_view s, size_t max_bytes = std::string_view::npos);

// The tail of a longer text without the continuation bytes it begins with:
// the rest of a character whose start was cut away.
std::string_view SkipCutRune(std::string_view tail);

}  // namespace steerd::inline core
