#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace steerd::backup {

// An RFC 3339 date-time as an instant; empty when it is not one.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace steerd::backup
