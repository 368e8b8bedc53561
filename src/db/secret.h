#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::db {

// Encryption at rest of the control database's secret-bearing values.
//
// A sealed value is stored as "enc:v1:" + base64(nonce | ciphertext | tag)
// of AES-256-GCM under a key derived with HKDF-SHA256 from the tenant
// database secret (VYR_TENANT_DB_SECRET) under a label of its own. The
// associated data names where the value lives (the table and column, or the
// setting's key), so a sealed value copied to another place does not open.
// Values stored before encryption carry no marker and are read unchanged; a
// marked value that does not open is an error, never passed on as text.
class SecretCipher {
 public:
  static constexpr std::string_view kMarker = "enc:v1:";

  // The cipher whose key is derived from the tenant database secret.
  static Result<std::shared_ptr<const SecretCipher>> FromSecret(std::string_view secret);

  Result<std::string> Seal(std::string_view plain, std::string_view associated_data) const;
  Result<std::string> Open(std::string_view stored, std::string_view associated_data) const;

  static bool IsSealed(std::string_view stored) { return stored.starts_with(kMarker); }

 private:
  explicit SecretCipher(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// Associated data of the secret-bearing columns; a setting's own key is the
// associated data of its value.
inline constexpr std::string_view kTenantStorageAppDsn = "tenant_storage.app_dsn";
inline constexpr std::string_view kTenantOpenaiCredentialApiKey =
    "tenant_openai_credential.api_key";

// Whether a settings key holds a secret-bearing value ("auth.sessionSecret",
// "feedback.hmacSecret", "control.hmacSecret", "openai.preview_credential").
bool IsSecretSetting(std::string_view key);

}  // namespace steerd::db
