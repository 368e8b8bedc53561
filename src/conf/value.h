#pragma once

#include <string_view>

#include "conf/declaration.h"
#include "core/error.h"

namespace steerd::conf {

// "1", "yes", "on", "true" or "0", "no", "off", "false", any case, blanks
// around allowed.
Result<bool> ParseBool(std::string_view text);

// Parses a file value into a field of the given type; the failure quotes the
// value ("\"8080x\" is not a number").
Status ParseInto(ValueType type, std::string_view text, void* field);

// Copies a value of the given type from one field to another.
void CopyValue(ValueType type, const void* from, void* to);

}  // namespace steerd::conf
