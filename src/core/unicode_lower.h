#pragma once

// Lower-casing by Unicode's simple case mapping (one code point to one code
// point, as UnicodeData.txt gives it; no language rules), for texts that
// must compare equal however a provider capitalised them: e-mail addresses
// and domains.

#include <string>
#include <string_view>

namespace steerd::inline core {

// The code point in lower case; itself when it has no lower-case mapping.
char32_t LowerRune(char32_t rune);

// The UTF-8 text with every code point lower-cased; bytes that start no
// valid sequence are kept as they are.
std::string ToLowerUnicode(std::string_view text);

}  // namespace steerd::core
