#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::crypto {

inline constexpr size_t kX25519KeySize = 32;

// The X25519 function of RFC 7748: the scalar (clamped as the RFC requires)
// times the point with u-coordinate u, both 32 little-endian bytes. Refuses
// inputs of another length and a product of all zeros (a point of small
// order), which no peer may be handed as a shared secret.
Result<std::string> X25519(std::string_view scalar, std::string_view u);

// The scalar times the standard base point: the public key of a private key.
Result<std::string> X25519Base(std::string_view scalar);

// 32 random bytes clamped as Curve25519 requires, so the stored private key
// is the scalar that is actually used.
Result<std::string> NewX25519PrivateKey();

}  // namespace steerd::crypto
