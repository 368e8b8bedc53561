#include "reconcile/reconciler.h"
#include "reconcile/redact.h"

namespace steerd::reconcile {
namespace {

// Snapshot copies never hold an AI credential of their own.
bool NoCredential(const std::shared_ptr<OpenAIIssuer>& issuer, const db::Tenant& tenant) {
  return !issuer || tenant.Kind == "snapshot";
}

}  // namespace

std::string Reconciler::EnsureOpenAIKey(const Context& ctx, const db::Tenant& tenant) {
  if (NoCredential(openai_, tenant)) return {};
  auto key = openai_->EnsureCredential(ctx, tenant.ID, tenant.Slug, tenant.Kind);
  if (!key) {
    Logf(
        "reconcile: tenant {} ({}): issue OpenAI credential: {} (starting without one; AI "
        "features stay unavailable until this clears)",
        tenant.Slug, tenant.ID, StripSecrets(key.error().Message()));
    return {};
  }
  return *key;
}

std::string Reconciler::OpenAIKeyFor(const Context& ctx, const db::Tenant& tenant) {
  if (NoCredential(openai_, tenant)) return {};
  auto key = openai_->CredentialFor(ctx, tenant.ID, tenant.Slug, tenant.Kind);
  if (!key) {
    Logf("reconcile: tenant {} ({}): read OpenAI credential: {}", tenant.Slug, tenant.ID,
         StripSecrets(key.error().Message()));
    return {};
  }
  return *key;
}

Status Reconciler::RevokeOpenAIKey(const Context& ctx, const db::Tenant& tenant) {
  if (NoCredential(openai_, tenant)) return {};
  if (auto st = openai_->RevokeCredential(ctx, tenant.ID, tenant.Slug, tenant.Kind); !st) {
    return Wrap(st.error(), "revoke OpenAI credential");
  }
  return {};
}

}  // namespace steerd::reconcile
