/*
 * Draws characters from a generator each thread seeds once for itself, so concurrent calls share
 * no state.
 */
#include "core/temp_name.h"

#include <random>

namespace steerd::inline core {

std::string TempNameSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s(12, ' ');
  // The subtraction leaves out the array's terminating NUL.
  for (auto& c : s) c = kChars[rng() % (sizeof kChars - 1)];
  return s;
}

}  // namespace steerd::core
