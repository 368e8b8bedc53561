#pragma once

// Trimming by explicit ASCII character sets, for protocol texts (headers,
// cookies, driver messages, settings) whose grammar names the blanks it
// allows. Texts written by people are trimmed with TrimSpace (core/text.h).

#include <string_view>

namespace steerd::inline core {

// Space and horizontal tab: the optional white space of HTTP fields.
inline constexpr std::string_view kBlanks = " \t";
// The C locale's white space.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

inline std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

inline std::string_view TrimRight(std::string_view s, std::string_view chars) {
  const size_t e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

// s without any of chars at either end.
inline std::string_view Trim(std::string_view s, std::string_view chars) {
  return TrimRight(TrimLeft(s, chars), chars);
}

inline std::string_view TrimBlanks(std::string_view s) { return Trim(s, kBlanks); }

}  // namespace steerd::core
