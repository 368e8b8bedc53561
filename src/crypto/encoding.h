#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::crypto {

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view bytes);
// Accepts either case; refuses odd lengths and non-hex characters.
Result<std::string> HexDecode(std::string_view text);

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Refuses missing or misplaced padding and characters outside the alphabet.
Result<std::string> Base64Decode(std::string_view text);

// URL-safe base64 (RFC 4648 section 5) without padding, as JOSE and the
// tenant tokens write it.
std::string Base64UrlEncode(std::string_view bytes);
// Refuses "=" and characters outside the URL-safe alphabet.
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace steerd::crypto
