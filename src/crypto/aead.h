#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::crypto {

inline constexpr size_t kAes256KeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// AES-256-GCM under a 32-byte key with a fresh random nonce per call; the
// result is nonce | ciphertext | tag. The associated data is authenticated,
// not stored: opening needs the same.
Result<std::string> SealAes256Gcm(std::string_view key, std::string_view plaintext,
                                  std::string_view associated_data);

// Opens nonce | ciphertext | tag. Fails when the key, the associated data or
// any byte differs from what was sealed; never returns unauthenticated text.
Result<std::string> OpenAes256Gcm(std::string_view key, std::string_view sealed,
                                  std::string_view associated_data);

}  // namespace steerd::crypto
