/*
 * Seals and opens messages with AES-256-GCM through OpenSSL's EVP interface. Sealing builds one
 * buffer of nonce, ciphertext and tag, and opening slices its input by the same sizes. Each
 * function chains its library calls with &&, so the first failure skips the rest and leads to one
 * error. The order inside a chain matters: cipher, nonce length, key and nonce, associated data,
 * then text.
 */
#include "crypto/aead.h"

#include <openssl/evp.h>

#include <memory>

#include "crypto/random.h"

namespace steerd::crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The library gets the key as a bare pointer without a length, so a shorter key would be read past
// its end.
Status CheckKey(std::string_view key) {
  if (key.size() != kAes256KeySize) return Fail("aes-256-gcm: the key must be 32 bytes");
  return {};
}

}  // namespace

Result<std::string> SealAes256Gcm(std::string_view key, std::string_view plaintext,
                                  std::string_view associated_data) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  // A nonce repeated under one key breaks GCM's secrecy and its authentication, so callers cannot
  // pass one in.
  auto nonce = RandomBytes(kGcmNonceSize);
  if (!nonce) return Fail(nonce.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM ciphertext is as long as the plaintext, so the full size is known beforehand: 5 bytes of
  // text give 12 + 5 + 16 = 33.
  std::string out(kGcmNonceSize + plaintext.size() + kGcmTagSize, '\0');
  out.replace(0, kGcmNonceSize, *nonce);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The null output pointer in the first update marks its input as associated data. The tag exists
  // only once the final call has succeeded, so it is fetched last.
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(*nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(associated_data),
                              static_cast<int>(associated_data.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), dst + kGcmNonceSize, &len, Bytes(plaintext),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), dst + kGcmNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                                dst + kGcmNonceSize + plaintext.size()) == 1;
  if (!ok) return Fail("aes-256-gcm: encryption failed");
  return out;
}

Result<std::string> OpenAes256Gcm(std::string_view key, std::string_view sealed,
                                  std::string_view associated_data) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  // Keeps the subtraction for the body from wrapping. Exactly 28 bytes pass and hold an empty
  // plaintext.
  if (sealed.size() < kGcmNonceSize + kGcmTagSize)
    return Fail("aes-256-gcm: sealed text too short");
  std::string_view nonce = sealed.substr(0, kGcmNonceSize);
  std::string_view body = sealed.substr(kGcmNonceSize, sealed.size() - kGcmNonceSize - kGcmTagSize);
  // A copy, because the control call that sets the tag takes a pointer to mutable data.
  std::string tag(sealed.substr(sealed.size() - kGcmTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The update writes plaintext into out before anything is verified; the final call compares the
  // tag, which must be set by then. Hence out may be returned only when the whole chain holds.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(associated_data),
                        static_cast<int>(associated_data.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), dst, &len, Bytes(body), static_cast<int>(body.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &len) == 1;
  if (!ok) return Fail("aes-256-gcm: message authentication failed");
  return out;
}

}  // namespace steerd::crypto
