#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace steerd::inline core {

// Length in bytes of the white-space character that begins s, or 0 when s
// does not begin with one. White space is the ASCII blanks and controls \t \n
// \v \f \r, U+0085, U+00A0 and the Unicode space separators; s is read as
// UTF-8 and invalid bytes are never white space.
size_t SpaceAt(std::string_view s);

// s without white space at either end.
std::string_view TrimSpace(std::string_view s);

// ASCII letters lower-cased; other bytes unchanged.
std::string ToLower(std::string_view s);

// The text on one line: every run of white space (line breaks included)
// becomes one blank, and none is left at either end.
std::string FlattenLogValue(std::string_view s);

// The text, or nullopt when it is empty: for columns where NULL means none.
inline std::optional<std::string> NonEmpty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace steerd::core
