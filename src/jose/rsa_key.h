#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::jose {

// An RSA key, public or private, as the signing and verification code uses
// it. Copies share the underlying key, which never changes after creation.
class RsaKey {
 public:
  // A new private key of the given size from the cryptographic random source.
  static Result<RsaKey> Generate(int bits);
  // The public key of the modulus and exponent given as big-endian bytes.
  static Result<RsaKey> FromPublicComponents(std::string_view modulus, std::string_view exponent);

  // Size of the modulus in bits.
  int Bits() const;
  bool HasPrivate() const { return has_private_; }
  // Modulus and public exponent as big-endian bytes without leading zeros.
  std::string Modulus() const;
  std::string Exponent() const;

  // The library's key object (EVP_PKEY*); for the module's own code.
  void* native() const { return key_.get(); }

  struct Free {
    void operator()(void* key) const;
  };

 private:
  RsaKey(std::shared_ptr<void> key, bool has_private)
      : key_(std::move(key)), has_private_(has_private) {}
  std::shared_ptr<void> key_;
  bool has_private_ = false;
};

}  // namespace steerd::jose
