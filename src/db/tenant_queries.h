#pragma once

// The statements of the tenant rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "db/query_handle.h"
#include "db/tenant_params.h"

namespace steerd::db {

class TenantQueries : public virtual QueryHandle {
 public:
  Result<Tenant> ClearTenantReseed(const Context& ctx, const ClearTenantReseedParams& arg);
  Result<int64_t> CountTenants(const Context& ctx, const std::optional<std::string>& state);
  Result<Tenant> CreateTenant(const Context& ctx, const CreateTenantParams& arg);
  Result<Tenant> GetTenant(const Context& ctx, const std::string& id);
  Result<Tenant> GetTenantByBranch(const Context& ctx, const std::optional<std::string>& branch);
  Result<Tenant> GetTenantBySlug(const Context& ctx, const std::string& slug);
  Result<std::vector<Tenant>> ListEphemeralPreviews(const Context& ctx);
  Result<std::vector<Tenant>> ListPreviewRetirementCandidates(const Context& ctx,
                                                              const std::optional<int64_t>& cutoff);
  Result<std::vector<Tenant>> ListSelfHostedTenants(const Context& ctx);
  Result<std::vector<std::optional<std::string>>> ListTenantTunnelIPs(const Context& ctx);
  Result<std::vector<Tenant>> ListTenants(const Context& ctx, const ListTenantsParams& arg);
  Result<std::vector<Tenant>> ListTenantsByIDs(const Context& ctx,
                                               const std::vector<std::string>& ids);
  Result<Tenant> MarkPreviewDerouted(const Context& ctx, const MarkPreviewDeroutedParams& arg);
  Result<Tenant> RequestTenantReseed(const Context& ctx, const RequestTenantReseedParams& arg);
  Result<Tenant> ResetPreviewRetirementObservation(
      const Context& ctx, const ResetPreviewRetirementObservationParams& arg);
  Result<Tenant> SetTenantPush(const Context& ctx, const SetTenantPushParams& arg);
  Status SetTenantReportedVersion(const Context& ctx, const SetTenantReportedVersionParams& arg);
  Result<Tenant> SetTenantWgPublicKey(const Context& ctx, const SetTenantWgPublicKeyParams& arg);
  Result<Tenant> StartPreviewRetirementObservation(
      const Context& ctx, const StartPreviewRetirementObservationParams& arg);
  Result<Tenant> UpdateTenant(const Context& ctx, const UpdateTenantParams& arg);
  Result<Tenant> UpdateTenantState(const Context& ctx, const UpdateTenantStateParams& arg);
  // The same, only while the tenant is still in state `from`: no rows when
  // it moved meanwhile.
  Result<Tenant> MoveTenantState(const Context& ctx, const UpdateTenantStateParams& arg,
                                 std::string_view from);
};

}  // namespace steerd::db
