// The statements that remove a tenant's rows for good, shared by the API's
// deletion and the reconciler's teardown of ephemeral tenants.

#include <string_view>

#include "db/run.h"
#include "db/tenant_queries.h"

namespace steerd::db {
namespace {

// Matches only the tenant's own instance row. Rows that name it as source_tenant_id stay, so this
// alone is enough only for a tenant no copy was booted from.
constexpr std::string_view kDeleteOwnSnapshotInstance =
    "-- name: DeleteOwnSnapshotInstance :exec\n"
    "DELETE FROM snapshot_instance WHERE tenant_id = $1";

// If B and C were booted from A, A's id removes the instance rows of A, B and C; the tenant rows
// of B and C stay.
constexpr std::string_view kDeleteSnapshotInstancesOfTenant =
    "-- name: DeleteSnapshotInstancesOfTenant :exec\n"
    "DELETE FROM snapshot_instance WHERE tenant_id = $1 OR source_tenant_id = $1";

// The tenant's own instance row stays, since dropping its backups does not remove the tenant.
constexpr std::string_view kDeleteSnapshotInstancesBySource =
    "-- name: DeleteSnapshotInstancesBySource :exec\n"
    "DELETE FROM snapshot_instance WHERE source_tenant_id = $1";

// Drills are found through their backup, so this must run while the backup rows still exist. Run
// after them, the subselect would be empty and the statement would match nothing, without an
// error.
constexpr std::string_view kDeleteRestoreDrillsOfTenant =
    "-- name: DeleteRestoreDrillsOfTenant :exec\n"
    "DELETE FROM restore_drill WHERE backup_id IN (SELECT id FROM backup WHERE tenant_id = $1)";

constexpr std::string_view kDeleteBackupsOfTenant =
    "-- name: DeleteBackupsOfTenant :exec\n"
    "DELETE FROM backup WHERE tenant_id = $1";

// Every row of a tenant below its snapshot instances, dependants first, the
// tenant row last; each takes the tenant id as its one parameter.
constexpr std::string_view kDeleteTenantOwnRows[] = {
    kDeleteRestoreDrillsOfTenant,
    kDeleteBackupsOfTenant,
    "-- name: DeleteTenantMailOfTenant :exec\n"
    "DELETE FROM tenant_mail WHERE tenant_id = $1",
    "-- name: DeleteTenantAuthOfTenant :exec\n"
    "DELETE FROM tenant_auth WHERE tenant_id = $1",
    "-- name: DeleteOpenAICredentialOfTenant :exec\n"
    "DELETE FROM tenant_openai_credential WHERE tenant_id = $1",
    "-- name: DeleteRoutesOfTenant :exec\n"
    "DELETE FROM tenant_route WHERE tenant_id = $1",
    "-- name: DeleteStorageOfTenant :exec\n"
    "DELETE FROM tenant_storage WHERE tenant_id = $1",
    "-- name: DeleteDeploymentOfTenant :exec\n"
    "DELETE FROM tenant_deployment WHERE tenant_id = $1",
    "-- name: DeleteWorkloadRevisionsOfTenant :exec\n"
    "DELETE FROM workload_revision WHERE workload_id IN "
    "(SELECT id FROM managed_workload WHERE tenant_id = $1)",
    "-- name: DeleteManagedWorkloadsOfTenant :exec\n"
    "DELETE FROM managed_workload WHERE tenant_id = $1",
    "-- name: DeleteTenant :exec\n"
    "DELETE FROM tenant WHERE id = $1",
};

// Runs in array order: the drills must go before the backups through which they are found.
constexpr std::string_view kDropTenantBackups[] = {
    kDeleteSnapshotInstancesBySource,
    kDeleteRestoreDrillsOfTenant,
    kDeleteBackupsOfTenant,
};

}  // namespace

Status TenantQueries::DeleteOwnSnapshotInstance(const Context& ctx, const std::string& tenant_id) {
  return run::Exec(h_.db(), ctx, kDeleteOwnSnapshotInstance, dbx::Args(tenant_id));
}

Status TenantQueries::DeleteSnapshotInstancesOfTenant(const Context& ctx,
                                                      const std::string& tenant_id) {
  return run::Exec(h_.db(), ctx, kDeleteSnapshotInstancesOfTenant, dbx::Args(tenant_id));
}

// Opens no transaction: when a statement fails, the deletes before it are undone only if the
// caller rolls back.
Status TenantQueries::DeleteTenantOwnRows(const Context& ctx, const std::string& tenant_id) {
  for (std::string_view sql : kDeleteTenantOwnRows) {
    // The error is returned as it came, unlike in DropTenantBackups, which adds its own label.
    if (auto st = run::Exec(h_.db(), ctx, sql, dbx::Args(tenant_id)); !st) return st;
  }
  return {};
}

Status TenantQueries::DropTenantBackups(const Context& ctx, const std::string& tenant_id) {
  for (std::string_view sql : kDropTenantBackups) {
    // The first failure ends the loop, so backups are not deleted once a statement on their
    // dependants has failed.
    if (auto st = run::Exec(h_.db(), ctx, sql, dbx::Args(tenant_id)); !st) {
      return Wrap(st.error(), "drop backups");
    }
  }
  return {};
}

}  // namespace steerd::db
