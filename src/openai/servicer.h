#pragma once

// Per-tenant OpenAI credentials: one project per tenant in the platform's
// organisation, a service account in it whose key the tenant receives, the
// key stored (sealed) in the control database, and on erasure the account
// deleted and the project archived. Previews share one credential. With a
// shared key configured every tenant gets that key and nothing is minted.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/queries.h"
#include "openai/client.h"
#include "reconcile/ports/collaborators.h"

namespace steerd::openai {

// The settings entry of the previews' shared credential.
inline constexpr std::string_view kPreviewCredentialKey = "openai.preview_credential";

struct ServicerSettings {
  std::shared_ptr<Client> client;      // none turns minting and revocation off
  std::optional<db::Queries> queries;  // the control database
  std::string ProjectPrefix;
  std::string SharedKey;
  std::function<void(std::string_view line)> Logger;
  // Unix milliseconds; empty: the system clock.
  std::function<int64_t()> Now;
};

class Servicer final : public reconcile::OpenAIIssuer {
 public:
  explicit Servicer(ServicerSettings settings);

  // The tenant's current key without minting one; empty when it has none.
  Result<std::string> CredentialFor(const Context& ctx, const std::string& tenant_id,
                                    const std::string& slug, const std::string& kind) override;
  // The keys of many tenants: one read of the stored credentials and one of
  // the previews' shared one. A failed read leaves its tenants out, so that
  // each one's own read reports the failure as it always has.
  reconcile::CredentialKeys StoredCredentials(
      const Context& ctx, const std::vector<reconcile::CredentialHolder>& holders) override;
  // The tenant's key, minted and stored first when it has none.
  Result<std::string> EnsureCredential(const Context& ctx, const std::string& tenant_id,
                                       const std::string& slug, const std::string& kind) override;
  // The account deleted, the project archived, the row removed last so a
  // failed revocation can be repeated.
  Status RevokeCredential(const Context& ctx, const std::string& tenant_id, const std::string& slug,
                          const std::string& kind) override;
  // The slug's account deleted and its project archived, found by their
  // names; nothing when the slug's project is not there (or archived).
  Status RevokeUnrecorded(const Context& ctx, const std::string& slug,
                          const std::string& kind) override;

  // The organisation project name of a tenant (or of "previews").
  std::string ProjectName(std::string_view name) const;

 private:
  struct Minted {
    std::string project_id;
    std::string account_id;
    std::string key;
  };
  Result<Minted> Mint(const Context& ctx, const std::string& project_name,
                      const std::string& account_name);
  Result<std::string> PreviewKey(const Context& ctx);
  Result<std::string> MintPreviewCredential(const Context& ctx);
  bool Off() const;
  void Log(const std::string& line) const;

  ServicerSettings s_;
};

}  // namespace steerd::openai
