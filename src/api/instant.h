#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace steerd::api {

// A point in time with the zone offset it is written in.
struct Instant {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;           // 0 to 999,999,999
  int32_t offset_minutes = 0;  // 0 writes "Z"

  friend bool operator==(const Instant&, const Instant&) = default;
};

// The UTC instant of a stored millisecond value.
Instant InstantFromMillis(int64_t millis);

// RFC 3339 text: the fraction only as far as it is non-zero, "Z" for UTC,
// else a signed hours:minutes offset. Fails for a year outside 0 to 9999.
Result<std::string> FormatInstant(const Instant& t);

}  // namespace steerd::api
