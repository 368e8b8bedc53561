#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::crypto {

// HKDF-SHA256 (RFC 5869): length bytes derived from the input key material
// under the salt (may be empty) and the info label.
Result<std::string> HkdfSha256(std::string_view key_material, std::string_view salt,
                               std::string_view info, size_t length);

}  // namespace steerd::crypto
