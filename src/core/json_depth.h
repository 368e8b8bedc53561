#pragma once

#include <cstddef>
#include <string_view>

namespace steerd::inline core {

// How deep arrays and objects may nest in JSON that reaches this program from
// outside (tenant daemons, the forge, identity providers, archives). Decoded
// values are copied, encoded and walked by recursion; a bound on the nesting
// is what keeps a hostile answer from exhausting a thread's stack.
inline constexpr size_t kMaxJsonNesting = 128;

// Whether no array or object in the text nests deeper than max_depth, told
// from the bytes alone so that nothing is built first. Brackets inside JSON
// strings do not count. For text that is not JSON the answer only bounds
// what a parser could build from it before failing.
bool JsonNestingWithin(std::string_view text, size_t max_depth = kMaxJsonNesting);

}  // namespace steerd::core
