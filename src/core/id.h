#pragma once

#include <cstdint>
#include <string>

namespace steerd {

// A fresh UUID version 7 in canonical lower-case text: 48 bits of Unix
// milliseconds, then random bits, so ids sort by creation time. Ends the
// process if the random source fails.
std::string NewID();

// The current instant: whole milliseconds since the Unix epoch (UTC).
int64_t NowMillis();

}  // namespace steerd
