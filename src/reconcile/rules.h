#pragma once

// The rules every kind of run shares: what a tenant's workload is started
// with, its sign-in mode and AI credential, the rows a run needs, and what a
// failure does to the tenant.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "reconcile/known_rows.h"
#include "reconcile/parts.h"
#include "reconcile/ports/collaborators.h"
#include "reconcile/ports/tenant_runtime.h"

namespace steerd::reconcile {

class TenantRules {
 public:
  explicit TenantRules(Parts& p) : p_(p) {}
  TenantRules(const TenantRules&) = delete;
  TenantRules& operator=(const TenantRules&) = delete;

  // The tenant's TenantSpec; an error leaves it empty. Rows the known rows
  // cover are taken from them instead of being read (so also below).
  Result<TenantSpec> SpecForTenant(const Context& ctx, const std::string& image,
                                   const std::string& ai_key, const db::Tenant& tenant,
                                   const TenantDB& tdb, const KnownRows* known = nullptr);
  // The sign-in mode ("broker" or "off") and its configuration entries.
  Result<std::pair<std::string, KeyValues>> AuthRuntime(const Context& ctx, const std::string& host,
                                                        const db::Tenant& tenant,
                                                        const KnownRows* known = nullptr);
  std::string EnsureOpenAIKey(const Context& ctx, const db::Tenant& tenant);
  std::string OpenAIKeyFor(const Context& ctx, const db::Tenant& tenant,
                           const KnownRows* known = nullptr);
  // Adds the stored AI keys of the tenants to the known rows.
  void ReadOpenAIKeys(const Context& ctx, const std::vector<db::Tenant>& tenants, KnownRows& known);
  Status RevokeOpenAIKey(const Context& ctx, const db::Tenant& tenant);
  Result<bool> IsImportTrial(const Context& ctx, const db::Tenant& tenant,
                             const KnownRows* known = nullptr);
  Result<bool> Frozen(const Context& ctx, const db::Tenant& tenant,
                      const KnownRows* known = nullptr);

  Result<db::TenantStorage> EnsureStorage(const Context& ctx, const db::Tenant& tenant,
                                          const TenantDB& tdb);
  Result<db::TenantDeployment> EnsureDeployment(const Context& ctx, const db::Tenant& tenant);
  std::string TargetImage(const db::Tenant& tenant, const db::TenantDeployment& dep) const;

  // The sink of provisioning tenants: records the error and moves the tenant
  // to "failed".
  Status FailTenant(const Context& ctx, const db::Tenant& tenant, const std::string& actual,
                    const Error& err);
  // Records the error on the deployment, whose actual state becomes the one
  // given; the tenant keeps its state.
  Status RecordDeploymentError(const Context& ctx, const db::Tenant& tenant,
                               const std::string& actual, const Error& err,
                               std::string_view actual_state = "error");

 private:
  Parts& p_;
};

}  // namespace steerd::reconcile
