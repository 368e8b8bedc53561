/*
 * Gives the reconcile rules a tenant's OpenAI key, and takes it back, through the credential
 * issuer. ReadOpenAIKeys fills a map for many tenants in one go, which OpenAIKeyFor consults
 * before asking for a single one. Failing to get a key is logged and answered with an empty
 * string, so the caller can go on without one; a failed revocation is returned instead.
 */
#include "core/tenant_kind.h"
#include "reconcile/redact.h"
#include "reconcile/rules.h"

namespace steerd::reconcile {
namespace {

// Snapshot copies never hold an AI credential of their own.
bool NoCredential(const std::shared_ptr<OpenAIIssuer>& issuer, const db::Tenant& tenant) {
  // Also guards the issuer pointer: the methods below dereference it only after this answers
  // false.
  return !issuer || ParseTenantKind(tenant.Kind) == TenantKind::kSnapshot;
}

}  // namespace

std::string TenantRules::EnsureOpenAIKey(const Context& ctx, const db::Tenant& tenant) {
  if (NoCredential(p_.openai, tenant)) return {};
  auto key = p_.openai->EnsureCredential(ctx, tenant.ID, tenant.Slug, tenant.Kind);
  if (!key) {
    p_.Logf(
        "reconcile: tenant {} ({}): issue OpenAI credential: {} (starting without one; AI "
        "features stay unavailable until this clears)",
        tenant.Slug, tenant.ID, StripSecrets(key.error().Message()));
    return {};
  }
  return *key;
}

std::string TenantRules::OpenAIKeyFor(const Context& ctx, const db::Tenant& tenant,
                                      const KnownRows* known) {
  if (NoCredential(p_.openai, tenant)) return {};
  if (known) {
    // An empty key found here is an answer too; only a tenant missing from the map gets its own
    // read.
    if (auto it = known->ai_keys.find(tenant.ID); it != known->ai_keys.end()) return it->second;
  }
  auto key = p_.openai->CredentialFor(ctx, tenant.ID, tenant.Slug, tenant.Kind);
  if (!key) {
    p_.Logf("reconcile: tenant {} ({}): read OpenAI credential: {}", tenant.Slug, tenant.ID,
            StripSecrets(key.error().Message()));
    return {};
  }
  return *key;
}

void TenantRules::ReadOpenAIKeys(const Context& ctx, const std::vector<db::Tenant>& tenants,
                                 KnownRows& known) {
  std::vector<CredentialHolder> holders;
  for (const auto& t : tenants) {
    if (!NoCredential(p_.openai, t)) holders.push_back({t.ID, t.Slug, t.Kind});
  }
  // Leaves the map as it was; OpenAIKeyFor answers empty for these tenants before looking at it.
  if (holders.empty()) return;
  known.ai_keys = p_.openai->StoredCredentials(ctx, holders);
}

Status TenantRules::RevokeOpenAIKey(const Context& ctx, const db::Tenant& tenant) {
  if (NoCredential(p_.openai, tenant)) return {};
  if (auto st = p_.openai->RevokeCredential(ctx, tenant.ID, tenant.Slug, tenant.Kind); !st) {
    return Wrap(st.error(), "revoke OpenAI credential");
  }
  return {};
}

}  // namespace steerd::reconcile
