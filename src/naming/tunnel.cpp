/*
 * Finds a free address by collecting the used ones in a set and probing host numbers upwards from
 * 1, so the lowest gap wins.
 */
#include "naming/tunnel.h"

#include <fmt/core.h>

#include <unordered_set>

#include "core/text.h"

namespace steerd::naming {

Result<std::string> AllocateTunnelIP(std::string_view prefix,
                                     const std::vector<std::string>& used) {
  std::unordered_set<std::string> taken;
  for (const auto& address : used) {
    std::string_view trimmed = TrimSpace(address);
    if (!trimmed.empty()) taken.emplace(trimmed);
  }
  for (int n = 1; n <= 254; ++n) {
    std::string candidate = fmt::format("{}{}", prefix, n);
    if (!taken.contains(candidate)) return candidate;
  }
  return Fail(fmt::format("no free address left in {}0/24", prefix));
}

}  // namespace steerd::naming
