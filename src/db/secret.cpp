/*
 * Derives an AES-256 key from a secret, seals and opens stored text with it, and tells which
 * settings keys hold secret-bearing values. A cipher comes from FromSecret; Open needs the same
 * associated data that Seal was given.
 */
#include "db/secret.h"

#include <fmt/format.h>

#include <array>

#include "crypto/aead.h"
#include "crypto/encoding.h"
#include "crypto/hkdf.h"

namespace steerd::db {
namespace {

// The derivation label keeps this key apart from anything else derived from
// the same secret.
constexpr std::string_view kKeyLabel = "steerd control database secret values v1";

}  // namespace

Result<std::shared_ptr<const SecretCipher>> SecretCipher::FromSecret(std::string_view secret) {
  // HKDF itself takes empty input and would yield a fixed key, so an unset secret has to be
  // stopped here.
  if (secret.empty()) return Fail("secret values: the tenant database secret is empty");
  auto key = crypto::HkdfSha256(secret, {}, kKeyLabel, crypto::kAes256KeySize);
  if (!key) return Wrap(key.error(), "secret values");
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<const SecretCipher>(new SecretCipher(std::move(*key)));
}

Result<std::string> SecretCipher::Seal(std::string_view plain,
                                       std::string_view associated_data) const {
  auto sealed = crypto::SealAes256Gcm(key_, plain, associated_data);
  if (!sealed) return Wrap(sealed.error(), "encrypt " + std::string(associated_data));
  // The sealed bytes are binary, so they are stored as Base64 text; IsSealed knows them by the
  // marker.
  return std::string(kMarker) + crypto::Base64Encode(*sealed);
}

Result<std::string> SecretCipher::Open(std::string_view stored,
                                       std::string_view associated_data) const {
  if (!IsSealed(stored)) return std::string(stored);
  // Drops the seven characters of the marker: "enc:v1:AAEC" hands "AAEC" to the decoder.
  auto raw = crypto::Base64Decode(stored.substr(kMarker.size()));
  if (!raw) return Wrap(raw.error(), "decrypt " + std::string(associated_data));
  auto plain = crypto::OpenAes256Gcm(key_, *raw, associated_data);
  if (!plain) {
    // The tag check fails alike for another key, altered bytes or different associated data, so a
    // changed secret is only one possible cause.
    return Wrap(plain.error(),
                fmt::format("decrypt {}: stored secrets are sealed with a key derived from "
                            "VYR_TENANT_DB_SECRET, and the one set now does not open this one "
                            "(was VYR_TENANT_DB_SECRET changed?)",
                            associated_data));
  }
  return plain;
}

bool IsSecretSetting(std::string_view key) {
  static constexpr std::array<std::string_view, 4> kKeys = {
      "auth.sessionSecret", "feedback.hmacSecret", "control.hmacSecret",
      "openai.preview_credential"};
  for (auto k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace steerd::db
