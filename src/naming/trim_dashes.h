#pragma once

#include <string_view>

namespace steerd::naming {

// s without "-" at either end.
inline std::string_view TrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

}  // namespace steerd::naming
