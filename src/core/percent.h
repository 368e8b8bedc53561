#pragma once

#include <string>
#include <string_view>

namespace steerd::inline core {

// Every byte but the unreserved characters (A-Z a-z 0-9 - . _ ~) as "%XX",
// so the text stays one URL path segment, user-information part or query
// value whatever it holds.
std::string PercentEncode(std::string_view text);

}  // namespace steerd::core
