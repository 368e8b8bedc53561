#include "crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace steerd::crypto {

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view message) {
  // HMAC() takes a null key as "keep the previous key", so an empty key
  // still points somewhere.
  static const unsigned char kNoKey[1] = {0};
  const void* key_ptr = key.empty() ? kNoKey : static_cast<const void*>(key.data());
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (::HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
             reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
      len != kSha256Size) {
    // Only an allocation failure inside the library gets here.
    throw std::runtime_error("hmac-sha256 failed");
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return ::CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace steerd::crypto
