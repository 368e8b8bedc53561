#pragma once

// Records of the AI-credential statements: the credential row and the
// parameter record of its upsert. ApiKey is plain here; it is sealed at rest.

#include <cstdint>
#include <string>

namespace steerd::db {

// One row of tenant_openai_credential, with the key opened.
struct TenantOpenaiCredential {
  std::string TenantID;
  std::string ProjectID;
  std::string ServiceAccountID;
  std::string ApiKey;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool operator==(const TenantOpenaiCredential&) const = default;
};

// The written row holds every column, so it is the row itself.
using UpsertOpenAICredentialParams = TenantOpenaiCredential;

}  // namespace steerd::db
