#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::api {

// A 128-bit identifier; written in canonical lower-case text.
struct Uuid {
  std::array<uint8_t, 16> bytes{};

  std::string ToString() const;
  // Appends the canonical text.
  void AppendTo(std::string& out) const;
  bool IsZero() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Accepts the 36-character form in either letter case, 32 hexadecimal digits,
// the braced form and the "urn:uuid:" prefix. Fails with "invalid UUID
// length: N", "invalid urn prefix: \"...\"" or "invalid UUID format".
Result<Uuid> ParseUuid(std::string_view text);

// The id a stored text stands for; a text that does not parse gives the
// all-zero id.
Uuid UuidOrZero(std::string_view text);

}  // namespace steerd::api
