/*
 * Makes RSA keys, by generation or from numbers or DER bytes, and turns them back into bytes, all
 * through OpenSSL's EVP_PKEY. Each factory hands the raw key to a shared_ptr with the Free
 * deleter, so copies of an RsaKey share one key object and the last one releases it. The factory
 * also fixes has_private_, which later decides whether the private half can be exported. Failures
 * in the factories carry OpenSSL's reason, while the methods that return bytes answer with an
 * empty string.
 */
#include "jose/rsa_key.h"

#include <fmt/core.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace steerd::jose {
namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// The library's most recent reason, for messages.
std::string OpenSslReason() {
  // Emptying the queue after taking one code keeps leftovers of this failure out of the next
  // message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Empty when the parameter cannot be read. BN_num_bytes counts no leading zeros, so the exponent
// 65537 gives the three bytes 01 00 01.
std::string BnParam(void* key, const char* name) {
  BIGNUM* raw = nullptr;
  // With raw null the call allocates the BIGNUM, which the caller then owns.
  if (!EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(key), name, &raw)) return {};
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  std::string out(BN_num_bytes(bn.get()), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace

void RsaKey::Free::operator()(void* key) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }

Result<RsaKey> RsaKey::Generate(int bits) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &pkey) <= 0) {
    return Fail(fmt::format("generate RSA key: {}", OpenSslReason()));
  }
  return RsaKey(std::shared_ptr<void>(pkey, Free()), true);
}

Result<RsaKey> RsaKey::FromPublicComponents(std::string_view modulus, std::string_view exponent) {
  auto to_bn = [](std::string_view bytes) {
    return std::unique_ptr<BIGNUM, BnFree>(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()), nullptr));
  };
  auto n = to_bn(modulus);
  auto e = to_bn(exponent);
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to n and e, not copies, so both must live until
  // OSSL_PARAM_BLD_to_param has run.
  if (!n || !e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return Fail(fmt::format("RSA public key: {}", OpenSslReason()));
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return Fail(fmt::format("RSA public key: {}", OpenSslReason()));
  }
  return RsaKey(std::shared_ptr<void>(pkey, Free()), false);
}

Result<RsaKey> RsaKey::FromPkcs1PrivateDer(std::string_view der) {
  // d2i_PrivateKey moves the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return Fail(fmt::format("PKCS#1 RSA private key: {}", OpenSslReason()));
  return RsaKey(std::shared_ptr<void>(pkey, Free()), true);
}

Result<std::optional<RsaKey>> RsaKey::FromPkcs8PrivateDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return Fail(fmt::format("PKCS#8 private key: {}", OpenSslReason()));
  EVP_PKEY* pkey = EVP_PKCS82PKEY(info);
  // Freed before the null test, so that both outcomes release it; the new key does not depend on
  // it.
  PKCS8_PRIV_KEY_INFO_free(info);
  if (pkey == nullptr) return Fail(fmt::format("PKCS#8 private key: {}", OpenSslReason()));
  // Owned before the algorithm test, so a key of another kind, such as an EC key, is freed on the
  // way out with nullopt.
  std::shared_ptr<void> held(pkey, Free());
  if (!EVP_PKEY_is_a(pkey, "RSA")) return std::optional<RsaKey>();
  return std::optional<RsaKey>(RsaKey(std::move(held), true));
}

namespace {

// The DER the encoder makes of the key; empty when it fails.
template <typename Encoder>
std::string Der(void* key, Encoder encode) {
  // Starting from null makes the encoder allocate the buffer, which must go back through
  // OPENSSL_free after the copy.
  unsigned char* out = nullptr;
  int n = encode(static_cast<EVP_PKEY*>(key), &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

}  // namespace

std::string RsaKey::Pkcs1PrivateDer() const {
  if (!has_private_) return {};
  return Der(key_.get(), [](EVP_PKEY* k, unsigned char** out) { return i2d_PrivateKey(k, out); });
}

std::string RsaKey::PkixPublicDer() const {
  // Works for private keys too, and writes only their public half.
  return Der(key_.get(), [](EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); });
}

int RsaKey::Bits() const { return EVP_PKEY_get_bits(static_cast<EVP_PKEY*>(key_.get())); }

// A 2048-bit modulus gives 256 bytes, in the form FromPublicComponents takes.
std::string RsaKey::Modulus() const { return BnParam(key_.get(), OSSL_PKEY_PARAM_RSA_N); }

std::string RsaKey::Exponent() const { return BnParam(key_.get(), OSSL_PKEY_PARAM_RSA_E); }

}  // namespace steerd::jose
