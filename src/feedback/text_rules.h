#pragma once

#include <cstddef>
#include <string_view>

namespace steerd::feedback {

// The number of Unicode code points of UTF-8 text; every byte that starts no
// valid sequence counts as one.
size_t CodePoints(std::string_view text);

// The longest prefix of at most n code points.
std::string_view FirstCodePoints(std::string_view text, size_t n);

}  // namespace steerd::feedback
