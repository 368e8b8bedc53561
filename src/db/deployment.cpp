#include "db/deployment_queries.h"
#include "db/run.h"
#include "db/tenant_row.h"
#include "db/text_array.h"

namespace steerd::db {
namespace {

#define STEERD_DEPLOYMENT_COLUMNS_OF(q)                                                         \
  q "id, " q "tenant_id, " q "desired_image, " q "actual_image, " q "release_channel, " q       \
    "rollout_ring, " q "desired_state, " q "actual_state, " q "last_error, " q "created_at, " q \
    "updated_at, " q "image_pin"

#define STEERD_DEPLOYMENT_COLUMNS STEERD_DEPLOYMENT_COLUMNS_OF("")

Status ScanDeployment(const dbx::Row& row, TenantDeployment& d) {
  return row.Scan(d.ID, d.TenantID, d.DesiredImage, d.ActualImage, d.ReleaseChannel, d.RolloutRing,
                  d.DesiredState, d.ActualState, d.LastError, d.CreatedAt, d.UpdatedAt, d.ImagePin);
}

constexpr std::string_view kCreateDeployment =
    "-- name: CreateDeployment :one\n"
    "INSERT INTO tenant_deployment (id, tenant_id, desired_image, actual_image, release_channel,\n"
    "    rollout_ring, desired_state, actual_state, last_error, created_at, updated_at)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)\n"
    "RETURNING " STEERD_DEPLOYMENT_COLUMNS;

constexpr std::string_view kGetDeploymentByTenant =
    "-- name: GetDeploymentByTenant :one\n"
    "SELECT " STEERD_DEPLOYMENT_COLUMNS
    " FROM tenant_deployment\n"
    "WHERE tenant_id = $1";

// The deployments of many tenants in one round trip; a tenant without one is
// simply missing from the answer.
constexpr std::string_view kListDeploymentsByTenants =
    "-- name: ListDeploymentsByTenants :many\n"
    "SELECT " STEERD_DEPLOYMENT_COLUMNS
    " FROM tenant_deployment\n"
    "WHERE tenant_id = ANY($1::uuid[])";

Status ScanStandby(const dbx::Row& row, ListStandbyDeploymentsRow& r) {
  Tenant& t = r.tenant;
  TenantDeployment& d = r.deployment;
  return row.Scan(t.ID, t.Slug, t.DisplayName, t.State, t.HostingKind, t.Kind, t.Branch,
                  t.SeedOnBoot, t.Ephemeral, t.LastPushAt, t.CreatedAt, t.UpdatedAt,
                  t.PreviewAbsentSince, t.PreviewDeroutedAt, t.ReseedRequestedAt, t.PublicHost,
                  t.TunnelIp, t.WgPublicKey, t.ReportedVersion, t.ReportedAt, d.ID, d.TenantID,
                  d.DesiredImage, d.ActualImage, d.ReleaseChannel, d.RolloutRing, d.DesiredState,
                  d.ActualState, d.LastError, d.CreatedAt, d.UpdatedAt, d.ImagePin);
}

// A tenant to stop is not to run and its deployment is not recorded stopped
// (or its stop failed); a tenant to start again is active and its deployment
// is recorded stopped. Each half first finds those few tenants by joining
// two small indexes, the deployments not recorded stopped and the tenants to
// run, and only then reads their rows: archived tenants are never removed,
// and a join of the tenants by state with the stopped deployments would read
// every one of them on each pass. The id lists only steer the read; the
// conditions after them decide what is listed. An archived ephemeral tenant
// is its teardown's, not one to stop here. A stop is done once its record
// carries no error: one that failed, or was cut short, is listed again. The
// slug after which the list goes on lets a pass go past tenants an earlier
// pass could not resolve. Its limit makes it a prepared statement, whose
// plan a pass does not make again.
constexpr std::string_view kListStandbyDeployments =
    "-- name: ListStandbyDeployments :many\n"
    "SELECT " STEERD_TENANT_COLUMNS_OF("t.") ", " STEERD_DEPLOYMENT_COLUMNS_OF("d.") "\n"
    "FROM tenant t JOIN tenant_deployment d ON d.tenant_id = t.id\n"
    "WHERE t.id = ANY (ARRAY(\n"
    "        SELECT u.tenant_id FROM tenant_deployment u\n"
    "        WHERE (u.actual_state <> 'stopped' OR u.last_error IS NOT NULL)\n"
    "          AND NOT EXISTS (SELECT 1 FROM tenant k WHERE k.id = u.tenant_id\n"
    "                          AND " STEERD_TENANT_TO_RUN("k.") ")))\n"
    "  AND " STEERD_TENANT_STOPPED_BY_PASS("t.") "\n"
    "  AND (d.actual_state <> 'stopped' OR d.last_error IS NOT NULL)\n"
    "  AND t.slug > $2\n"
    "UNION ALL\n"
    "SELECT " STEERD_TENANT_COLUMNS_OF("t.") ", " STEERD_DEPLOYMENT_COLUMNS_OF("d.") "\n"
    "FROM tenant t JOIN tenant_deployment d ON d.tenant_id = t.id\n"
    "WHERE t.id = ANY (ARRAY(\n"
    "        SELECT k.id FROM tenant k\n"
    "        WHERE k.state = 'active'\n"
    "          AND NOT EXISTS (SELECT 1 FROM tenant_deployment u WHERE u.tenant_id = k.id\n"
    "                          AND u.actual_state <> 'stopped')))\n"
    "  AND t.state = 'active' AND d.actual_state = 'stopped'\n"
    "  AND t.slug > $2\n"
    "ORDER BY slug\n"
    "LIMIT $1";

constexpr std::string_view kSetDeploymentImagePin =
    "-- name: SetDeploymentImagePin :one\n"
    "UPDATE tenant_deployment SET image_pin = $2, updated_at = $3\n"
    "WHERE tenant_id = $1\n"
    "RETURNING " STEERD_DEPLOYMENT_COLUMNS;

// The outcome of a pass replaces the previous one whole: an absent image or
// error is stored absent.
constexpr std::string_view kUpdateDeploymentActual =
    "-- name: UpdateDeploymentActual :one\n"
    "UPDATE tenant_deployment SET actual_image = $2, actual_state = $3, last_error = $4,\n"
    "    updated_at = $5\n"
    "WHERE tenant_id = $1\n"
    "RETURNING " STEERD_DEPLOYMENT_COLUMNS;

// Only while the tenant is not to run: its row is locked against a
// reactivation for the statement, which then finds the state it wrote.
constexpr std::string_view kSetDeploymentStopped =
    "-- name: SetDeploymentStopped :one\n"
    "UPDATE tenant_deployment d SET actual_state = 'stopped', last_error = $3, updated_at = $2\n"
    "FROM (SELECT id FROM tenant WHERE id = $1 AND " STEERD_TENANT_NOT_TO_RUN(
        "") " FOR SHARE) t\n"
            "WHERE d.tenant_id = t.id\n"
            "RETURNING " STEERD_DEPLOYMENT_COLUMNS_OF("d.");

// As above, on a deployment still recorded stopped; a tenant made active
// meanwhile is its start's, whose outcome replaces the error.
constexpr std::string_view kSetStoppedDeploymentError =
    "-- name: SetStoppedDeploymentError :one\n"
    "UPDATE tenant_deployment d SET last_error = $2, updated_at = $3\n"
    "FROM (SELECT id FROM tenant WHERE id = $1 AND " STEERD_TENANT_NOT_TO_RUN(
        "") " FOR SHARE) t\n"
            "WHERE d.tenant_id = t.id AND d.actual_state = 'stopped'\n"
            "RETURNING " STEERD_DEPLOYMENT_COLUMNS_OF("d.");

constexpr std::string_view kUpdateDeploymentDesired =
    "-- name: UpdateDeploymentDesired :one\n"
    "UPDATE tenant_deployment SET desired_image = $2, release_channel = $3, rollout_ring = $4,\n"
    "    desired_state = $5, updated_at = $6\n"
    "WHERE tenant_id = $1\n"
    "RETURNING " STEERD_DEPLOYMENT_COLUMNS;

// The desired images of many tenants at one instant; a tenant without a
// deployment is missing from the answer.
constexpr std::string_view kUpdateDeploymentDesiredImages =
    "-- name: UpdateDeploymentDesiredImages :many\n"
    "UPDATE tenant_deployment d SET desired_image = v.image, updated_at = $3\n"
    "FROM unnest($1::uuid[], $2::text[]) AS v(owner, image)\n"
    "WHERE d.tenant_id = v.owner\n"
    "RETURNING " STEERD_DEPLOYMENT_COLUMNS;

#undef STEERD_DEPLOYMENT_COLUMNS
#undef STEERD_DEPLOYMENT_COLUMNS_OF

}  // namespace

Result<TenantDeployment> DeploymentQueries::CreateDeployment(const Context& ctx,
                                                             const CreateDeploymentParams& arg) {
  return run::One<TenantDeployment>(
      h_.db(), ctx, kCreateDeployment,
      dbx::Args(arg.ID, arg.TenantID, arg.DesiredImage, arg.ActualImage, arg.ReleaseChannel,
                arg.RolloutRing, arg.DesiredState, arg.ActualState, arg.LastError, arg.CreatedAt,
                arg.UpdatedAt),
      ScanDeployment);
}

Result<TenantDeployment> DeploymentQueries::GetDeploymentByTenant(const Context& ctx,
                                                                  const std::string& tenant_id) {
  return run::One<TenantDeployment>(h_.db(), ctx, kGetDeploymentByTenant, dbx::Args(tenant_id),
                                    ScanDeployment);
}

Result<std::vector<TenantDeployment>> DeploymentQueries::ListDeploymentsByTenants(
    const Context& ctx, const std::vector<std::string>& tenant_ids) {
  return run::Many<TenantDeployment>(h_.db(), ctx, kListDeploymentsByTenants,
                                     dbx::Args(UuidArray(tenant_ids)), ScanDeployment);
}

Result<std::vector<ListStandbyDeploymentsRow>> DeploymentQueries::ListStandbyDeployments(
    const Context& ctx, const ListStandbyDeploymentsParams& arg) {
  return run::Many<ListStandbyDeploymentsRow>(h_.db(), ctx, kListStandbyDeployments,
                                              dbx::Args(arg.Limit, arg.After), ScanStandby);
}

Result<TenantDeployment> DeploymentQueries::SetDeploymentStopped(
    const Context& ctx, const SetDeploymentStoppedParams& arg) {
  return run::One<TenantDeployment>(h_.db(), ctx, kSetDeploymentStopped,
                                    dbx::Args(arg.TenantID, arg.UpdatedAt, arg.LastError),
                                    ScanDeployment);
}

Result<TenantDeployment> DeploymentQueries::SetStoppedDeploymentError(
    const Context& ctx, const SetStoppedDeploymentErrorParams& arg) {
  return run::One<TenantDeployment>(h_.db(), ctx, kSetStoppedDeploymentError,
                                    dbx::Args(arg.TenantID, arg.LastError, arg.UpdatedAt),
                                    ScanDeployment);
}

Result<TenantDeployment> DeploymentQueries::SetDeploymentImagePin(
    const Context& ctx, const SetDeploymentImagePinParams& arg) {
  return run::One<TenantDeployment>(h_.db(), ctx, kSetDeploymentImagePin,
                                    dbx::Args(arg.TenantID, arg.ImagePin, arg.UpdatedAt),
                                    ScanDeployment);
}

Result<TenantDeployment> DeploymentQueries::UpdateDeploymentActual(
    const Context& ctx, const UpdateDeploymentActualParams& arg) {
  return run::One<TenantDeployment>(
      h_.db(), ctx, kUpdateDeploymentActual,
      dbx::Args(arg.TenantID, arg.ActualImage, arg.ActualState, arg.LastError, arg.UpdatedAt),
      ScanDeployment);
}

Result<TenantDeployment> DeploymentQueries::UpdateDeploymentDesired(
    const Context& ctx, const UpdateDeploymentDesiredParams& arg) {
  return run::One<TenantDeployment>(h_.db(), ctx, kUpdateDeploymentDesired,
                                    dbx::Args(arg.TenantID, arg.DesiredImage, arg.ReleaseChannel,
                                              arg.RolloutRing, arg.DesiredState, arg.UpdatedAt),
                                    ScanDeployment);
}

Result<std::vector<TenantDeployment>> DeploymentQueries::UpdateDeploymentDesiredImages(
    const Context& ctx, const UpdateDeploymentDesiredImagesParams& arg) {
  return run::Many<TenantDeployment>(
      h_.db(), ctx, kUpdateDeploymentDesiredImages,
      dbx::Args(UuidArray(arg.TenantIDs), TextArray(arg.DesiredImages), arg.UpdatedAt),
      ScanDeployment);
}

}  // namespace steerd::db
