#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "jose/rsa_key.h"

namespace steerd::broker {

inline constexpr int kBrokerKeyBits = 2048;

// The broker's signing key: read from the PEM file (PKCS#1 or PKCS#8 RSA),
// or created there when the file does not exist. A file that exists but
// cannot be used fails: a key tenants trust is never replaced silently.
Result<jose::RsaKey> LoadBrokerKey(const std::string& path);

// A new 2048-bit key written to the path so that the path holds either
// nothing or a whole key: a 0600 candidate beside it, renamed over it, the
// directory synced. Missing directories are created with mode 0700.
Result<jose::RsaKey> CreateBrokerKey(const std::string& path);

// Writes the bytes to a file of mode 0600 (created or truncated) and syncs it.
Status WriteBrokerKeyFile(const std::string& path, std::string_view bytes);

// The key id: lower-case hex of the first 8 bytes of the SHA-256 of the
// public key's PKIX DER, so it follows from the key and survives restarts.
std::string BrokerKeyID(const jose::RsaKey& key);

}  // namespace steerd::broker
