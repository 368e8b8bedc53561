#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace steerd::inline core {

// A fresh UUID version 7 in canonical lower-case text: 48 bits of Unix
// milliseconds, then random bits, so ids sort by creation time. Ends the
// process if the random source fails.
std::string NewID();

// Whether the text is an id in canonical form (36 characters, hexadecimal
// digits of either case in the 8-4-4-4-12 groups), as the database's uuid
// type reads it without a type error.
bool IsIDText(std::string_view text);

// The current instant: whole milliseconds since the Unix epoch (UTC).
int64_t NowMillis();

}  // namespace steerd::core
