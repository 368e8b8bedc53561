#pragma once

#include <memory>
#include <optional>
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
  // A private key from PKCS#1 RSAPrivateKey DER.
  static Result<RsaKey> FromPkcs1PrivateDer(std::string_view der);
  // A private key from PKCS#8 PrivateKeyInfo DER; nullopt when the bytes hold
  // a valid key of another algorithm.
  static Result<std::optional<RsaKey>> FromPkcs8PrivateDer(std::string_view der);

  // The private key as PKCS#1 RSAPrivateKey DER; empty for a public key.
  std::string Pkcs1PrivateDer() const;
  // The public key as PKIX SubjectPublicKeyInfo DER; empty when it cannot be
  // encoded.
  std::string PkixPublicDer() const;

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
