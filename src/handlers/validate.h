#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace steerd::handlers {

// The address trimmed and lower-cased when it is one bare address
// (local@domain: no display name, angle brackets, comment or group, and no
// second address); nullopt otherwise.
std::optional<std::string> NormalizeEmail(std::string_view text);

struct Page {
  int32_t limit = 50;
  int32_t offset = 0;
};

// Limit 50 when absent or below 1, at most 500; offset 0 when absent or
// below 1.
Page Paginate(std::optional<int32_t> limit, std::optional<int32_t> offset);

}  // namespace steerd::handlers
