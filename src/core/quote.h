#pragma once

#include <string>
#include <string_view>

namespace steerd::inline core {

// The text in double quotes with backslash escapes, as messages print a
// value with %q: printable characters stay, control characters and invalid
// UTF-8 become escapes.
std::string Quote(std::string_view text);

}  // namespace steerd::core
