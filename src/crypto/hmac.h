#pragma once

#include <string>
#include <string_view>

namespace steerd::crypto {

// Byte strings travel as std::string / std::string_view throughout; they may
// hold any byte, NUL included.

inline constexpr size_t kSha256Size = 32;

// The SHA-256 digest of data (32 raw bytes).
std::string Sha256(std::string_view data);

// HMAC-SHA256 of message keyed with key (32 raw bytes). An empty key is
// allowed and means the all-zero block, as HMAC defines it.
std::string HmacSha256(std::string_view key, std::string_view message);

// Whether a and b are equal, looking at every byte whatever the first
// difference, so the time taken tells nothing about where they differ. Texts
// of different lengths are unequal at once: lengths are not secret.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace steerd::crypto
