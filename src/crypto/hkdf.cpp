/*
 * Derives key bytes with OpenSSL's HKDF: it fetches the algorithm, creates a context, and passes
 * digest, key, salt and info as one parameter array to a single derive call.
 */
#include "crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace steerd::crypto {

Result<std::string> HkdfSha256(std::string_view key_material, std::string_view salt,
                               std::string_view info, size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        EVP_KDF_free);
  if (!kdf) return Fail("hkdf: not available");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                EVP_KDF_CTX_free);
  if (!ctx) return Fail("hkdf: out of memory");
  // The parameter array stores pointers, not copies, and wants mutable data. These strings and
  // digest must therefore outlive the derive call.
  std::string ikm(key_material), s(salt), label(info);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, s.data(), s.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, label.data(), label.size()),
      OSSL_PARAM_construct_end(),
  };
  // HKDF yields at most 255 digests, here 255 * 32 = 8160 bytes; a greater length ends in the
  // derivation error below.
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) !=
      1) {
    return Fail("hkdf: derivation failed");
  }
  return out;
}

}  // namespace steerd::crypto
