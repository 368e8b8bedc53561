/*
 * Stores workloads of kind 'service' and their edge routes. Ensuring a workload and setting its
 * route are upserts, so either can be repeated; the row keeps its first id, and callers must go on
 * with the returned ID rather than the one they passed. Ensuring an existing workload changes its
 * desired side, the status update its observed side, and both set updated_at.
 */
#include "db/run.h"
#include "db/service_queries.h"

namespace steerd::db {
namespace {

// Used for reading only: the insert below names its own columns and leaves out last_error and
// last_checked_at. ScanWorkload takes these by position, so the two must change together.
#define STEERD_WORKLOAD_COLUMNS                                                       \
  "id, tenant_id, workload_key, kind, desired_image, desired_digest, desired_state, " \
  "active_revision_id, created_at, updated_at, observed_state, last_error, last_checked_at"

// Serves the insert as well as the reads. The sixth column, status, is a literal in the upsert, so
// created_at and updated_at, seventh and eighth here, take $6 and $7 there.
#define STEERD_SERVICE_ROUTE_COLUMNS \
  "id, workload_id, host, target, proxy_policy, status, created_at, updated_at"

Status ScanWorkload(const dbx::Row& row, ManagedWorkload& w) {
  return row.Scan(w.ID, w.TenantID, w.WorkloadKey, w.Kind, w.DesiredImage, w.DesiredDigest,
                  w.DesiredState, w.ActiveRevisionID, w.CreatedAt, w.UpdatedAt, w.ObservedState,
                  w.LastError, w.LastCheckedAt);
}

Status ScanServiceRoute(const dbx::Row& row, ServiceRoute& r) {
  return row.Scan(r.ID, r.WorkloadID, r.Host, r.Target, r.ProxyPolicy, r.Status, r.CreatedAt,
                  r.UpdatedAt);
}

// The key is the conflict key: a second ensure keeps everything but the image
// and the desired state, the kind and the (absent) tenant included.
constexpr std::string_view kEnsureServiceWorkload =
    "-- name: EnsureServiceWorkload :one\n"
    "INSERT INTO managed_workload (id, tenant_id, workload_key, kind, desired_image,\n"
    "    desired_digest, desired_state, active_revision_id, created_at, updated_at,\n"
    "    observed_state)\n"
    "VALUES ($1, NULL, $2, 'service', $3, $4, 'running', NULL, $5, $6, 'provisioning')\n"
    "ON CONFLICT (workload_key) DO UPDATE SET desired_image = EXCLUDED.desired_image,\n"
    "    desired_digest = EXCLUDED.desired_digest, desired_state = 'running',\n"
    "    updated_at = EXCLUDED.updated_at\n"
    "RETURNING " STEERD_WORKLOAD_COLUMNS;

// The key alone picks the row; the kind test makes a key held by another kind of workload read as
// no row.
constexpr std::string_view kGetServiceWorkloadByKey =
    "-- name: GetServiceWorkloadByKey :one\n"
    "SELECT " STEERD_WORKLOAD_COLUMNS
    " FROM managed_workload\n"
    "WHERE workload_key = $1 AND kind = 'service'";

// Goes by the route's own status and does not look at the state of its workload.
constexpr std::string_view kListActiveServiceRoutes =
    "-- name: ListActiveServiceRoutes :many\n"
    "SELECT " STEERD_SERVICE_ROUTE_COLUMNS
    " FROM service_route\n"
    "WHERE status = 'active'\n"
    "ORDER BY host";

// $4 fills both last_checked_at and updated_at, so each recorded check also counts as a change of
// the row. last_error is overwritten every time, so an update without an error clears the previous
// one.
constexpr std::string_view kUpdateServiceWorkloadStatus =
    "-- name: UpdateServiceWorkloadStatus :exec\n"
    "UPDATE managed_workload SET observed_state = $2, last_error = $3, last_checked_at = $4,\n"
    "    updated_at = $4\n"
    "WHERE id = $1";

// One route per workload: a second upsert moves it and makes it active again
// under the same id.
constexpr std::string_view kUpsertServiceRoute =
    "-- name: UpsertServiceRoute :one\n"
    "INSERT INTO service_route (" STEERD_SERVICE_ROUTE_COLUMNS
    ")\n"
    "VALUES ($1, $2, $3, $4, $5, 'active', $6, $7)\n"
    "ON CONFLICT (workload_id) DO UPDATE SET host = EXCLUDED.host, target = EXCLUDED.target,\n"
    "    proxy_policy = EXCLUDED.proxy_policy, status = 'active',\n"
    "    updated_at = EXCLUDED.updated_at\n"
    "RETURNING " STEERD_SERVICE_ROUTE_COLUMNS;

#undef STEERD_WORKLOAD_COLUMNS
#undef STEERD_SERVICE_ROUTE_COLUMNS

}  // namespace

// RETURNING yields the row after an insert and after an update alike, so the caller need not know
// which happened. If a key was first ensured with id A, ensuring it again with id B returns row A
// with the new image and UpdatedAt, while B and the second CreatedAt are dropped. observed_state
// stays as it was until the next status update.
Result<ManagedWorkload> ServiceQueries::EnsureServiceWorkload(
    const Context& ctx, const EnsureServiceWorkloadParams& arg) {
  return run::One<ManagedWorkload>(h_.db(), ctx, kEnsureServiceWorkload,
                                   dbx::Args(arg.ID, arg.WorkloadKey, arg.DesiredImage,
                                             arg.DesiredDigest, arg.CreatedAt, arg.UpdatedAt),
                                   ScanWorkload);
}

Result<ManagedWorkload> ServiceQueries::GetServiceWorkloadByKey(const Context& ctx,
                                                                const std::string& workload_key) {
  return run::One<ManagedWorkload>(h_.db(), ctx, kGetServiceWorkloadByKey, dbx::Args(workload_key),
                                   ScanWorkload);
}

Result<std::vector<ServiceRoute>> ServiceQueries::ListActiveServiceRoutes(const Context& ctx) {
  return run::Many<ServiceRoute>(h_.db(), ctx, kListActiveServiceRoutes, {}, ScanServiceRoute);
}

Status ServiceQueries::UpdateServiceWorkloadStatus(const Context& ctx,
                                                   const UpdateServiceWorkloadStatusParams& arg) {
  return run::Exec(h_.db(), ctx, kUpdateServiceWorkloadStatus,
                   dbx::Args(arg.ID, arg.ObservedState, arg.LastError, arg.LastCheckedAt));
}

// If a workload has route r1 on a.example, an upsert with id r2 and host b.example returns r1 on
// b.example with its first CreatedAt. Only a conflict on workload_id turns into an update; a clash
// with any other unique constraint comes back as a database error.
Result<ServiceRoute> ServiceQueries::UpsertServiceRoute(const Context& ctx,
                                                        const UpsertServiceRouteParams& arg) {
  return run::One<ServiceRoute>(h_.db(), ctx, kUpsertServiceRoute,
                                dbx::Args(arg.ID, arg.WorkloadID, arg.Host, arg.Target,
                                          arg.ProxyPolicy, arg.CreatedAt, arg.UpdatedAt),
                                ScanServiceRoute);
}

}  // namespace steerd::db
