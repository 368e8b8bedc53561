/*
 * Turns configuration text into typed fields and copies such fields between records, with a
 * ValueType tag choosing the C++ type behind each void pointer. The tag must match the real type
 * of the field, since the casts check nothing. Parsing writes a field only after it has succeeded,
 * so a failed parse leaves the earlier value in place.
 */
#include "conf/value.h"

#include <optional>
#include <string>

#include "conf/flags.h"
#include "core/duration.h"
#include "core/quote.h"
#include "core/text.h"

namespace steerd::conf {
Result<bool> ParseBool(std::string_view text) {
  std::string v = ToLower(TrimSpace(text));
  if (v == "1" || v == "yes" || v == "on" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return Fail(Quote(text) + " is not a boolean");
}

Status ParseInto(ValueType type, std::string_view text, void* field) {
  switch (type) {
    // Text is kept exactly as given, blanks included; the other types ignore blanks around the
    // value.
    case ValueType::kText:
      *static_cast<std::string*>(field) = std::string(text);
      return {};
    case ValueType::kBool:
    // Both kinds accept the same words. Parsing "off" into the optional kind stores a present
    // false, which stays distinct from unset.
    case ValueType::kOptionalBool: {
      auto b = ParseBool(text);
      if (!b) return std::unexpected(b.error());
      if (type == ValueType::kBool) {
        *static_cast<bool*>(field) = *b;
      } else {
        *static_cast<std::optional<bool>*>(field) = *b;
      }
      return {};
    }
    case ValueType::kWhole: {
      // A whole number is nothing but its digits: "8080x" or "0x10" would
      // otherwise quietly become another port.
      auto n = ParseWhole(TrimSpace(text));
      if (!n) return Fail(Quote(text) + " is not a number");
      *static_cast<int64_t*>(field) = *n;
      return {};
    }
    case ValueType::kDuration: {
      auto d = ParseDuration(TrimSpace(text));
      if (!d) return Fail(Quote(text) + " is not a duration");
      *static_cast<Duration*>(field) = *d;
      return {};
    }
    case ValueType::kUnsupported:
      break;
  }
  return Fail("unsupported value type");
}

void CopyValue(ValueType type, const void* from, void* to) {
  switch (type) {
    case ValueType::kText:
      *static_cast<std::string*>(to) = *static_cast<const std::string*>(from);
      break;
    case ValueType::kBool:
      *static_cast<bool*>(to) = *static_cast<const bool*>(from);
      break;
    case ValueType::kWhole:
      *static_cast<int64_t*>(to) = *static_cast<const int64_t*>(from);
      break;
    case ValueType::kDuration:
      *static_cast<Duration*>(to) = *static_cast<const Duration*>(from);
      break;
    // Copying the optional as a whole also carries over its unset state.
    case ValueType::kOptionalBool:
      *static_cast<std::optional<bool>*>(to) = *static_cast<const std::optional<bool>*>(from);
      break;
    case ValueType::kUnsupported:
      break;
  }
}

}  // namespace steerd::conf
