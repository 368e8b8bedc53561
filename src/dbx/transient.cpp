/*
 * Sorts database failures into passing and lasting ones by the first two characters of their
 * SQLSTATE.
 */
#include "dbx/transient.h"

#include <array>
#include <string_view>

namespace steerd::dbx {

bool Transient(const Error& err) {
  const std::string state = err.SqlState();
  if (state.empty()) return true;
  static constexpr std::array<std::string_view, 6> kPassing = {"08", "40", "53", "55", "57", "58"};
  // 40001 gives "40", which is listed; 23505 gives "23", which is not.
  const std::string_view cls = std::string_view(state).substr(0, 2);
  for (auto c : kPassing) {
    if (cls == c) return true;
  }
  return false;
}

Error Unreachable(Error err) { return Transient(err) ? err.As(ErrorKind::kUnavailable) : err; }

}  // namespace steerd::dbx
