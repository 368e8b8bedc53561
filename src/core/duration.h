#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::inline core {

using Duration = std::chrono::nanoseconds;

// Parses a duration written as a signed sequence of decimal numbers with unit
// suffixes ("45s", "2m30s", "1.5h", "300ms"); units are ns, us, µs, ms, s, m
// and h, and "0" stands alone without a unit.
Result<Duration> ParseDuration(std::string_view text);

// Writes a duration as hours, minutes and seconds with unit letters, leading
// zero units left out and inner ones kept ("45s", "2m30s", "1h0m5s", "0s");
// below one second it uses the smaller units ("300ms", "1.5µs").
std::string FormatDuration(Duration d);

// Rounds to the nearest whole second, halves away from zero.
Duration RoundToSecond(Duration d);

}  // namespace steerd::core
