#pragma once

#include <chrono>
#include <string_view>

#include "core/error.h"

namespace steerd::runtime::systemd {

using Instant = std::chrono::system_clock::time_point;

// The form the show queries ask systemd to print timestamps in: seconds since
// the epoch, which no host's time zone can make ambiguous.
inline constexpr std::string_view kTimestampForm = "--timestamp=unix";

// Reads a timestamp systemd printed: "@" and seconds since the epoch, or an
// optional weekday, "YYYY-MM-DD HH:MM:SS" and either "UTC", a numeric offset
// such as "+0200", or nothing (read as UTC). A zone abbreviation other than
// UTC names no offset this process can be sure of and is refused rather than
// guessed.
Result<Instant> ParseSystemdTimestamp(std::string_view text);

}  // namespace steerd::runtime::systemd
