#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::inline core {

// What "+" stands for: itself in paths, user information and connection
// strings; a blank in form bodies and query strings.
enum class PlusAs { kPlus, kSpace };

// Every byte but the unreserved characters (A-Z a-z 0-9 - . _ ~) and those
// of keep as "%XX" (upper-case digits), so the text stays one URL path
// segment, user-information part or query value whatever it holds. With
// PlusAs::kSpace a blank is written as "+", as form bodies write it.
std::string PercentEncode(std::string_view text, PlusAs plus = PlusAs::kPlus,
                          std::string_view keep = {});

// The text with each "%XX" (two hex digits of either case) as its byte. A
// "%" that begins no such escape fails the whole text with "invalid URL
// escape" and the escape as written (at most three characters, quoted).
Result<std::string> PercentDecode(std::string_view text, PlusAs plus = PlusAs::kPlus);

// The same, but a "%" that begins no escape stays as it is written.
std::string PercentDecodeLenient(std::string_view text, PlusAs plus = PlusAs::kPlus);

}  // namespace steerd::inline core
