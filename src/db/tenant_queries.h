#pragma once

// The statements of the tenant rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "db/query_handle.h"
#include "db/tenant_params.h"

namespace steerd::db {

class TenantQueries {
 public:
  explicit TenantQueries(QueryHandle handle) : h_(std::move(handle)) {}

  Result<Tenant> ClearTenantReseed(const Context& ctx, const ClearTenantReseedParams& arg);
  Result<int64_t> CountTenants(const Context& ctx, const std::optional<std::string>& state);
  Result<Tenant> CreateTenant(const Context& ctx, const CreateTenantParams& arg);
  // The removal of a tenant's rows, one transaction being the caller's. The
  // schema deletes nothing by cascade, so the snapshot instances that name
  // the tenant go first: its own (DeleteOwnSnapshotInstance) or its own and
  // those of the copies booted from it (DeleteSnapshotInstancesOfTenant);
  // DeleteTenantOwnRows then removes every other row, dependants first and
  // the tenant row last, stopping at the first failing statement.
  Status DeleteOwnSnapshotInstance(const Context& ctx, const std::string& tenant_id);
  Status DeleteSnapshotInstancesOfTenant(const Context& ctx, const std::string& tenant_id);
  Status DeleteTenantOwnRows(const Context& ctx, const std::string& tenant_id);
  // A tenant's backups with the restore drills run on them and the snapshot
  // instances booted from them (archive those copies first, each under its
  // work lock); each statement named "drop backups" on failure.
  Status DropTenantBackups(const Context& ctx, const std::string& tenant_id);
  Result<Tenant> GetTenant(const Context& ctx, const std::string& id);
  Result<Tenant> GetTenantByBranch(const Context& ctx, const std::optional<std::string>& branch);
  Result<Tenant> GetTenantBySlug(const Context& ctx, const std::string& slug);
  // The archived ephemeral tenants (previews and backup instances), whose
  // teardown ends them; at most `Limit`, by slug, after `After`.
  Result<std::vector<Tenant>> ListArchivedEphemeralTenants(
      const Context& ctx, const ListArchivedEphemeralTenantsParams& arg);
  Result<std::vector<Tenant>> ListEphemeralPreviews(const Context& ctx);
  Result<std::vector<Tenant>> ListPreviewRetirementCandidates(const Context& ctx,
                                                              const std::optional<int64_t>& cutoff);
  Result<std::vector<Tenant>> ListSelfHostedTenants(const Context& ctx);
  Result<std::vector<std::optional<std::string>>> ListTenantTunnelIPs(const Context& ctx);
  Result<std::vector<Tenant>> ListTenants(const Context& ctx, const ListTenantsParams& arg);
  Result<std::vector<Tenant>> ListTenantsByIDs(const Context& ctx,
                                               const std::vector<std::string>& ids);
  Result<Tenant> MarkPreviewDerouted(const Context& ctx, const MarkPreviewDeroutedParams& arg);
  // MoveTenantState, RequestTenantReseed and SetTenantPush, the writes of a
  // tenant's state, are compare-and-set moves from the state the writer read
  // (State_2): no rows when the tenant moved meanwhile or is gone. The state
  // machine is the callers' to apply.
  Result<Tenant> MoveTenantState(const Context& ctx, const MoveTenantStateParams& arg);
  Result<Tenant> RequestTenantReseed(const Context& ctx, const RequestTenantReseedParams& arg);
  Result<Tenant> ResetPreviewRetirementObservation(
      const Context& ctx, const ResetPreviewRetirementObservationParams& arg);
  Result<Tenant> SetTenantPush(const Context& ctx, const SetTenantPushParams& arg);
  Status SetTenantReportedVersion(const Context& ctx, const SetTenantReportedVersionParams& arg);
  Result<Tenant> SetTenantWgPublicKey(const Context& ctx, const SetTenantWgPublicKeyParams& arg);
  Result<Tenant> StartPreviewRetirementObservation(
      const Context& ctx, const StartPreviewRetirementObservationParams& arg);
  Result<Tenant> UpdateTenant(const Context& ctx, const UpdateTenantParams& arg);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
