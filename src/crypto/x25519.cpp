/*
 * Computes X25519 products with OpenSSL's key agreement. A key pair starts with
 * NewX25519PrivateKey, X25519Base turns that scalar into the public key, and X25519 combines it
 * with a peer's public key into the shared secret.
 */
#include "crypto/x25519.h"

#include <openssl/evp.h>

#include <memory>

#include "crypto/random.h"

namespace steerd::crypto {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Wrong lengths are reported as kValidation, with what naming the input at fault.
Status CheckSize(std::string_view what, std::string_view value) {
  if (value.size() == kX25519KeySize) return {};
  return Fail(ErrorKind::kValidation,
              std::string(what) + " must be 32 bytes, got " + std::to_string(value.size()));
}

}  // namespace

Result<std::string> X25519(std::string_view scalar, std::string_view u) {
  if (auto st = CheckSize("x25519 scalar", scalar); !st) return Fail(st.error());
  if (auto st = CheckSize("x25519 point", u); !st) return Fail(st.error());
  PKey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, Bytes(scalar), scalar.size()),
            EVP_PKEY_free);
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Bytes(u), u.size()),
            EVP_PKEY_free);
  if (!priv || !peer) return Fail(Error("x25519: key setup failed"));
  PKeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr), EVP_PKEY_CTX_free);
  // Holds the buffer's capacity on entry and the bytes written afterwards, hence the second
  // comparison below.
  size_t len = kX25519KeySize;
  std::string out(kX25519KeySize, '\0');
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) <= 0 ||
      len != kX25519KeySize) {
    // The library refuses an all-zero product itself.
    return Fail(Error("x25519: key agreement failed"));
  }
  return out;
}

Result<std::string> X25519Base(std::string_view scalar) {
  // The base point has u = 9, which in little-endian order is a first byte of 9 followed by zeros.
  std::string base(kX25519KeySize, '\0');
  base[0] = 9;
  return X25519(scalar, base);
}

Result<std::string> NewX25519PrivateKey() {
  auto key = RandomBytes(kX25519KeySize);
  if (!key) return Wrap(key.error(), "x25519 private key");
  auto& k = *key;
  // Clearing the low three bits makes the scalar a multiple of 8: 0xFF becomes 0xF8. k refers into
  // key, so the returned value is the clamped one.
  k[0] = static_cast<char>(static_cast<unsigned char>(k[0]) & 248);
  // Clears the top bit and sets the one below: 0xFF becomes 0x7F and 0x00 becomes 0x40.
  k[31] = static_cast<char>((static_cast<unsigned char>(k[31]) & 127) | 64);
  return key;
}

}  // namespace steerd::crypto
