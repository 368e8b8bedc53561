#pragma once

#include <string>
#include <string_view>

namespace steerd::inline core {

// The text in double quotes with backslash escapes, as messages print a
// value with %q: printable characters stay, control characters and invalid
// UTF-8 become escapes.
std::string Quote(std::string_view text);

// The two-character escape that JSON strings and quoted messages both write
// for c: \" \\ \b \f \n \r \t; empty for any other character.
constexpr std::string_view ShortEscape(char32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

}  // namespace steerd::inline core
