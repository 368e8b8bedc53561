/*
 * Reads and writes managed_workload and workload_revision: each method binds its arguments to one
 * statement text and hands it to run::Exec, run::One or run::Many. A tenant has at most one
 * workload row, whose active_revision_id names the serving revision; the revisions carry their own
 * state beside it. Switching revisions therefore takes several calls: write the revision, activate
 * it, point the workload at it and retire the others. No method here chains those steps or opens a
 * transaction, so keeping the two tables in agreement is up to the caller. The set-wise forms take
 * whole lists as array parameters.
 */
#include "db/run.h"
#include "db/text_array.h"
#include "db/workload_queries.h"

namespace steerd::db {
namespace {

// A tenant's workload columns in the order its statements return them.
#define STEERD_TENANT_WORKLOAD_COLUMNS                                                \
  "id, tenant_id, workload_key, kind, desired_image, desired_digest, desired_state, " \
  "active_revision_id, observed_state, last_error, last_checked_at, created_at, updated_at"

// The same list serves as insert columns, select list and RETURNING, so its order is bound to
// ScanRevision and to the arguments of UpsertWorkloadRevision. For example, state is the eighth
// column, hence $8, the eighth argument and the eighth scan target. A column added here needs all
// of them changed together.
#define STEERD_REVISION_COLUMNS                                                               \
  "id, workload_id, image_ref, image_digest, container_name, container_id, endpoint, state, " \
  "last_error, created_at, ready_at, activated_at, retired_at, updated_at"

// Fills by position, not by name, so the thirteen targets must follow the column list above. It
// serves both EnsureTenantWorkloadRow and GetWorkloadByTenantRow, which must therefore both bind
// to TenantWorkloadColumns&.
Status ScanTenantWorkload(const dbx::Row& row, TenantWorkloadColumns& w) {
  return row.Scan(w.ID, w.TenantID, w.WorkloadKey, w.Kind, w.DesiredImage, w.DesiredDigest,
                  w.DesiredState, w.ActiveRevisionID, w.ObservedState, w.LastError, w.LastCheckedAt,
                  w.CreatedAt, w.UpdatedAt);
}

Status ScanRevision(const dbx::Row& row, WorkloadRevision& r) {
  return row.Scan(r.ID, r.WorkloadID, r.ImageRef, r.ImageDigest, r.ContainerName, r.ContainerID,
                  r.Endpoint, r.State, r.LastError, r.CreatedAt, r.ReadyAt, r.ActivatedAt,
                  r.RetiredAt, r.UpdatedAt);
}

// $2 sets both stamps, so they show the same instant. The previous state is not checked, and
// retired_at is left as it was, even on a revision that had been retired.
constexpr std::string_view kActivateWorkloadRevision =
    "-- name: ActivateWorkloadRevision :exec\n"
    "UPDATE workload_revision SET state = 'active', activated_at = $2, updated_at = $2\n"
    "WHERE id = $1";

// The set-wise forms below act on many rows in one round trip; their list
// parameters run in step, element by element.
constexpr std::string_view kActivateWorkloadRevisions =
    "-- name: ActivateWorkloadRevisions :exec\n"
    "UPDATE workload_revision SET state = 'active', activated_at = $2, updated_at = $2\n"
    "WHERE id = ANY($1::uuid[])";

// The tenant is the conflict key: a second ensure keeps the row's identity,
// its serving revision and what was observed of it.
constexpr std::string_view kEnsureTenantWorkload =
    "-- name: EnsureTenantWorkload :one\n"
    "INSERT INTO managed_workload (id, tenant_id, workload_key, kind, desired_image,\n"
    "    desired_digest, desired_state, active_revision_id, created_at, updated_at)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, 'running', NULL, $7, $8)\n"
    "ON CONFLICT (tenant_id) DO UPDATE SET kind = EXCLUDED.kind,\n"
    "    desired_image = EXCLUDED.desired_image, desired_digest = EXCLUDED.desired_digest,\n"
    "    desired_state = 'running', updated_at = EXCLUDED.updated_at\n"
    "RETURNING " STEERD_TENANT_WORKLOAD_COLUMNS;

// Yields one row at most: the upsert's ON CONFLICT (tenant_id) requires a unique index on that
// column.
constexpr std::string_view kGetWorkloadByTenant =
    "-- name: GetWorkloadByTenant :one\n"
    "SELECT " STEERD_TENANT_WORKLOAD_COLUMNS
    " FROM managed_workload\n"
    "WHERE tenant_id = $1";

constexpr std::string_view kGetWorkloadRevision =
    "-- name: GetWorkloadRevision :one\n"
    "SELECT " STEERD_REVISION_COLUMNS
    " FROM workload_revision\n"
    "WHERE id = $1";

// There is no ORDER BY, and a tenant without a workload gives no row, so results must be matched
// by tenant_id and not by position. An id listed twice still gives its row once.
constexpr std::string_view kListWorkloadsByTenants =
    "-- name: ListWorkloadsByTenants :many\n"
    "SELECT " STEERD_TENANT_WORKLOAD_COLUMNS
    " FROM managed_workload\n"
    "WHERE tenant_id = ANY($1::uuid[])";

// The left join keeps a workload that has no active revision: its row comes back with
// active_revision_id, endpoint, container_id and container_name all NULL. An inner join would drop
// it from the list.
constexpr std::string_view kListWorkloadActiveRevisions =
    "-- name: ListWorkloadActiveRevisions :many\n"
    "SELECT w.tenant_id, w.id, w.active_revision_id, r.endpoint, r.container_id, "
    "r.container_name\n"
    "FROM managed_workload w LEFT JOIN workload_revision r ON r.id = w.active_revision_id\n"
    "WHERE w.tenant_id = ANY($1::uuid[])";

// A join, so the server picks per list: for a few tenants it looks up each
// workload's live revisions in their own index, for thousands it hashes the
// live revisions once; a count per row would look each up one by one.
constexpr std::string_view kListWorkloadLiveCounts =
    "-- name: ListWorkloadLiveCounts :many\n"
    "SELECT w.tenant_id, w.id, w.active_revision_id, count(r.id)\n"
    "FROM managed_workload w\n"
    "LEFT JOIN workload_revision r\n"
    "    ON r.workload_id = w.id AND r.state NOT IN ('retired', 'failed')\n"
    "WHERE w.tenant_id = ANY($1::uuid[])\n"
    "GROUP BY w.id";

// Has no state filter, so retired and failed revisions are reported too; an id that is not stored
// gives no row.
constexpr std::string_view kListWorkloadRevisionStates =
    "-- name: ListWorkloadRevisionStates :many\n"
    "SELECT id, workload_id, state FROM workload_revision\n"
    "WHERE id = ANY($1::uuid[])";

// The named revisions, and every revision of the named workloads that is
// still live (neither retired nor failed); one revision may come twice. Two
// index scans: one condition OR-ed with the other would be checked against
// every listed id for every row.
constexpr std::string_view kListWorkloadRevisions =
    "-- name: ListWorkloadRevisions :many\n"
    "SELECT " STEERD_REVISION_COLUMNS
    " FROM workload_revision\n"
    "WHERE id = ANY($1::uuid[])\n"
    "UNION ALL\n"
    "SELECT " STEERD_REVISION_COLUMNS
    " FROM workload_revision\n"
    "WHERE workload_id = ANY($2::uuid[]) AND state NOT IN ('retired', 'failed')";

// Failed generations keep their state and stamps as the record of what went
// wrong.
constexpr std::string_view kRetireOtherWorkloadRevisions =
    "-- name: RetireOtherWorkloadRevisions :exec\n"
    "UPDATE workload_revision SET state = 'retired', retired_at = $3, updated_at = $3\n"
    "WHERE workload_id = $1 AND id <> $2 AND state <> 'failed'";

// Only what is still live retires: a revision retired before keeps the
// instant it was retired at.
constexpr std::string_view kRetireOtherLiveWorkloadRevisions =
    "-- name: RetireOtherLiveWorkloadRevisions :exec\n"
    "UPDATE workload_revision r SET state = 'retired', retired_at = $3, updated_at = $3\n"
    "FROM unnest($1::uuid[], $2::uuid[]) AS v(workload_id, kept_id)\n"
    "WHERE r.workload_id = v.workload_id AND r.id <> v.kept_id\n"
    "  AND r.state NOT IN ('retired', 'failed')";

// Changes the workload row only. The state of the revision it names, and of the one it named
// before, is left to the activate and retire statements.
constexpr std::string_view kSetWorkloadActiveRevision =
    "-- name: SetWorkloadActiveRevision :exec\n"
    "UPDATE managed_workload SET active_revision_id = $2, updated_at = $3\n"
    "WHERE id = $1";

// unnest pairs the lists by position: {w1,w2} with {r1,r2} points w1 at r1 and w2 at r2. It pads a
// shorter list with NULL, so {w1,w2} with {r1} would clear the active revision of w2. A workload
// listed twice gets just one of its pairs, and which one is not defined.
constexpr std::string_view kSetWorkloadActiveRevisions =
    "-- name: SetWorkloadActiveRevisions :exec\n"
    "UPDATE managed_workload w SET active_revision_id = v.revision_id, updated_at = $3\n"
    "FROM unnest($1::uuid[], $2::uuid[]) AS v(id, revision_id)\n"
    "WHERE w.id = v.id";

// Records where the revision's container is reached; state, last_error and the activation and
// retirement stamps stay as they are.
constexpr std::string_view kUpdateWorkloadRevisionEndpoint =
    "-- name: UpdateWorkloadRevisionEndpoint :exec\n"
    "UPDATE workload_revision SET endpoint = $2, container_id = $3, container_name = $4,\n"
    "    updated_at = $5\n"
    "WHERE id = $1";

constexpr std::string_view kUpdateWorkloadRevisionEndpoints =
    "-- name: UpdateWorkloadRevisionEndpoints :exec\n"
    "UPDATE workload_revision r SET endpoint = v.endpoint, container_id = v.container_id,\n"
    "    container_name = v.container_name, updated_at = $5\n"
    "FROM unnest($1::uuid[], $2::text[], $3::text[], $4::text[])\n"
    "    AS v(id, endpoint, container_id, container_name)\n"
    "WHERE r.id = v.id";

// A rewrite of a known revision keeps its workload, creation and the stamps of
// its activation and retirement, which only their own statements set.
constexpr std::string_view kUpsertWorkloadRevision =
    "-- name: UpsertWorkloadRevision :one\n"
    "INSERT INTO workload_revision (" STEERD_REVISION_COLUMNS
    ")\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)\n"
    "ON CONFLICT (id) DO UPDATE SET image_ref = EXCLUDED.image_ref,\n"
    "    image_digest = EXCLUDED.image_digest, container_name = EXCLUDED.container_name,\n"
    "    container_id = EXCLUDED.container_id, endpoint = EXCLUDED.endpoint,\n"
    "    state = EXCLUDED.state, last_error = EXCLUDED.last_error,\n"
    "    ready_at = EXCLUDED.ready_at, updated_at = EXCLUDED.updated_at\n"
    "RETURNING " STEERD_REVISION_COLUMNS;

#undef STEERD_TENANT_WORKLOAD_COLUMNS
#undef STEERD_REVISION_COLUMNS

}  // namespace

Status WorkloadQueries::ActivateWorkloadRevision(const Context& ctx,
                                                 const ActivateWorkloadRevisionParams& arg) {
  return run::Exec(h_.db(), ctx, kActivateWorkloadRevision, dbx::Args(arg.ID, arg.ActivatedAt));
}

// An empty list matches no row. An id that is not a UUID fails the cast to uuid[] and with it the
// whole statement, so none of the listed revisions is activated.
Status WorkloadQueries::ActivateWorkloadRevisions(const Context& ctx,
                                                  const ActivateWorkloadRevisionsParams& arg) {
  return run::Exec(h_.db(), ctx, kActivateWorkloadRevisions,
                   dbx::Args(UuidArray(arg.IDs), arg.ActivatedAt));
}

// arg.ID, arg.WorkloadKey and arg.CreatedAt count only when the row is new. If the tenant already
// has a workload, the returned row carries the stored id, which can differ from arg.ID, so go on
// with the returned one.
Result<EnsureTenantWorkloadRow> WorkloadQueries::EnsureTenantWorkload(
    const Context& ctx, const EnsureTenantWorkloadParams& arg) {
  return run::One<EnsureTenantWorkloadRow>(
      h_.db(), ctx, kEnsureTenantWorkload,
      dbx::Args(arg.ID, arg.TenantID, arg.WorkloadKey, arg.Kind, arg.DesiredImage,
                arg.DesiredDigest, arg.CreatedAt, arg.UpdatedAt),
      ScanTenantWorkload);
}

// An absent tenant id bound as NULL finds nothing, because an SQL comparison with NULL is never
// true.
Result<GetWorkloadByTenantRow> WorkloadQueries::GetWorkloadByTenant(
    const Context& ctx, const std::optional<std::string>& tenant_id) {
  return run::One<GetWorkloadByTenantRow>(h_.db(), ctx, kGetWorkloadByTenant, dbx::Args(tenant_id),
                                          ScanTenantWorkload);
}

Result<WorkloadRevision> WorkloadQueries::GetWorkloadRevision(const Context& ctx,
                                                              const std::string& id) {
  return run::One<WorkloadRevision>(h_.db(), ctx, kGetWorkloadRevision, dbx::Args(id),
                                    ScanRevision);
}

Result<std::vector<GetWorkloadByTenantRow>> WorkloadQueries::ListWorkloadsByTenants(
    const Context& ctx, const std::vector<std::string>& tenant_ids) {
  return run::Many<GetWorkloadByTenantRow>(h_.db(), ctx, kListWorkloadsByTenants,
                                           dbx::Args(UuidArray(tenant_ids)), ScanTenantWorkload);
}

Result<std::vector<ListWorkloadActiveRevisionsRow>> WorkloadQueries::ListWorkloadActiveRevisions(
    const Context& ctx, const std::vector<std::string>& tenant_ids) {
  return run::Many<ListWorkloadActiveRevisionsRow>(
      h_.db(), ctx, kListWorkloadActiveRevisions, dbx::Args(UuidArray(tenant_ids)),
      [](const dbx::Row& row, ListWorkloadActiveRevisionsRow& w) {
        // container_id comes before container_name here, the reverse of the revision column list,
        // so this order must follow its own SELECT.
        return row.Scan(w.TenantID, w.ID, w.ActiveRevisionID, w.Endpoint, w.ContainerID,
                        w.ContainerName);
      });
}

Result<std::vector<ListWorkloadLiveCountsRow>> WorkloadQueries::ListWorkloadLiveCounts(
    const Context& ctx, const std::vector<std::string>& tenant_ids) {
  return run::Many<ListWorkloadLiveCountsRow>(
      h_.db(), ctx, kListWorkloadLiveCounts, dbx::Args(UuidArray(tenant_ids)),
      [](const dbx::Row& row, ListWorkloadLiveCountsRow& w) {
        // The count is of r.id, which skips NULL, so a workload without live revisions reports 0
        // where count(*) would report 1. With one active, one retired and one failed revision it
        // reports 1.
        return row.Scan(w.TenantID, w.ID, w.ActiveRevisionID, w.Live);
      });
}

Result<std::vector<ListWorkloadRevisionStatesRow>> WorkloadQueries::ListWorkloadRevisionStates(
    const Context& ctx, const std::vector<std::string>& ids) {
  return run::Many<ListWorkloadRevisionStatesRow>(
      h_.db(), ctx, kListWorkloadRevisionStates, dbx::Args(UuidArray(ids)),
      [](const dbx::Row& row, ListWorkloadRevisionStatesRow& r) {
        return row.Scan(r.ID, r.WorkloadID, r.State);
      });
}

// The two lists work independently, and either may be empty. A retired or failed revision comes
// back only when its own id is in arg.IDs; naming its workload is not enough.
Result<std::vector<WorkloadRevision>> WorkloadQueries::ListWorkloadRevisions(
    const Context& ctx, const ListWorkloadRevisionsParams& arg) {
  return run::Many<WorkloadRevision>(
      h_.db(), ctx, kListWorkloadRevisions,
      dbx::Args(UuidArray(arg.IDs), UuidArray(arg.LiveOfWorkloadIDs)), ScanRevision);
}

// Each workload must appear once. With the pairs (W, A) and (W, B), A matches the second pair and
// B the first, so both would be retired. A missing kept id becomes NULL, the comparison with it is
// never true, and nothing of that workload is retired.
Status WorkloadQueries::RetireOtherLiveWorkloadRevisions(
    const Context& ctx, const RetireOtherLiveWorkloadRevisionsParams& arg) {
  return run::Exec(h_.db(), ctx, kRetireOtherLiveWorkloadRevisions,
                   dbx::Args(UuidArray(arg.WorkloadIDs), UuidArray(arg.KeptIDs), arg.RetiredAt));
}

// Only failed revisions are left out, so one that was retired earlier gets the new retired_at,
// unlike in the live form above.
Status WorkloadQueries::RetireOtherWorkloadRevisions(
    const Context& ctx, const RetireOtherWorkloadRevisionsParams& arg) {
  return run::Exec(h_.db(), ctx, kRetireOtherWorkloadRevisions,
                   dbx::Args(arg.WorkloadID, arg.ID, arg.RetiredAt));
}

Status WorkloadQueries::SetWorkloadActiveRevision(const Context& ctx,
                                                  const SetWorkloadActiveRevisionParams& arg) {
  return run::Exec(h_.db(), ctx, kSetWorkloadActiveRevision,
                   dbx::Args(arg.ID, arg.ActiveRevisionID, arg.UpdatedAt));
}

Status WorkloadQueries::SetWorkloadActiveRevisions(const Context& ctx,
                                                   const SetWorkloadActiveRevisionsParams& arg) {
  return run::Exec(h_.db(), ctx, kSetWorkloadActiveRevisions,
                   dbx::Args(UuidArray(arg.IDs), UuidArray(arg.ActiveRevisionIDs), arg.UpdatedAt));
}

Status WorkloadQueries::UpdateWorkloadRevisionEndpoint(
    const Context& ctx, const UpdateWorkloadRevisionEndpointParams& arg) {
  return run::Exec(
      h_.db(), ctx, kUpdateWorkloadRevisionEndpoint,
      dbx::Args(arg.ID, arg.Endpoint, arg.ContainerID, arg.ContainerName, arg.UpdatedAt));
}

Status WorkloadQueries::UpdateWorkloadRevisionEndpoints(
    const Context& ctx, const UpdateWorkloadRevisionEndpointsParams& arg) {
  // The texts go through TextArray, whose quoting keeps an endpoint such as a,b one element and so
  // keeps the four lists in step. A text list shorter than arg.IDs would write NULL for the
  // remaining revisions.
  return run::Exec(
      h_.db(), ctx, kUpdateWorkloadRevisionEndpoints,
      dbx::Args(UuidArray(arg.IDs), TextArray(arg.Endpoints), TextArray(arg.ContainerIDs),
                TextArray(arg.ContainerNames), arg.UpdatedAt));
}

// For a known id, arg.WorkloadID, arg.CreatedAt, arg.ActivatedAt and arg.RetiredAt are ignored and
// the returned row shows the stored values. arg.State is written without comparing it to the
// stored state, so a caller holding an old copy of the revision would set its state back.
Result<WorkloadRevision> WorkloadQueries::UpsertWorkloadRevision(
    const Context& ctx, const UpsertWorkloadRevisionParams& arg) {
  return run::One<WorkloadRevision>(
      h_.db(), ctx, kUpsertWorkloadRevision,
      dbx::Args(arg.ID, arg.WorkloadID, arg.ImageRef, arg.ImageDigest, arg.ContainerName,
                arg.ContainerID, arg.Endpoint, arg.State, arg.LastError, arg.CreatedAt, arg.ReadyAt,
                arg.ActivatedAt, arg.RetiredAt, arg.UpdatedAt),
      ScanRevision);
}

}  // namespace steerd::db
