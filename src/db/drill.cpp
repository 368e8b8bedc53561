/*
 * Records restore drills and picks the tenant and backup for the next one. A drill is inserted
 * with its start values and later updated under the same id with its outcome, and both statements
 * return the row as stored. These rows also steer what follows: their start times order the
 * candidates, and the status 'running' marks a drill still in progress. Each method binds its
 * arguments by placeholder position and passes the rows to a scanner that reads columns by
 * position, so a statement, its arguments and its scanner have to change together.
 */
#include "db/drill_queries.h"
#include "db/run.h"

namespace steerd::db {
namespace {

// The restore_drill table's columns in table order, as every statement
// returning a RestoreDrill lists them.
#define STEERD_DRILL_COLUMNS                                                              \
  "id, tenant_id, backup_id, node_id, started_at, finished_at, status, endpoints_total, " \
  "endpoints_equal, endpoints_discounted, error, created_at, kind"

// Reads the thirteen columns of STEERD_DRILL_COLUMNS by position, so a column added there needs
// its field at the same place here, with kind last.
Status ScanDrill(const dbx::Row& row, RestoreDrill& d) {
  return row.Scan(d.ID, d.TenantID, d.BackupID, d.NodeID, d.StartedAt, d.FinishedAt, d.Status,
                  d.EndpointsTotal, d.EndpointsEqual, d.EndpointsDiscounted, d.Error, d.CreatedAt,
                  d.Kind);
}

// The drill's columns as in ScanDrill, followed by the joined node name as the fourteenth.
Status ScanDrillWithNode(const dbx::Row& row, ListRestoreDrillsByTenantRow& d) {
  return row.Scan(d.ID, d.TenantID, d.BackupID, d.NodeID, d.StartedAt, d.FinishedAt, d.Status,
                  d.EndpointsTotal, d.EndpointsEqual, d.EndpointsDiscounted, d.Error, d.CreatedAt,
                  d.Kind, d.NodeName);
}

// Serves both candidate statements, which therefore have to select the same five columns in the
// same order: the tenant's id and slug, then the backup's id, snapshot and test time.
Status ScanCandidate(const dbx::Row& row, NextRestoreDrillCandidateRow& c) {
  return row.Scan(c.TenantID, c.Slug, c.BackupID, c.SnapshotRef, c.RestoreTestedAt);
}

Status ScanRunning(const dbx::Row& row, RunningRestoreDrillRow& r) {
  return row.Scan(r.ID, r.TenantID, r.StartedAt, r.Slug);
}

// The column list also sets the meaning of the placeholders: $1 is id and $13 is kind.
constexpr std::string_view kCreateRestoreDrill =
    "-- name: CreateRestoreDrill :one\n"
    "INSERT INTO restore_drill (" STEERD_DRILL_COLUMNS
    ")\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)\n"
    "RETURNING " STEERD_DRILL_COLUMNS;

// Matches on the id alone, whatever status the row has, and replaces all six outcome columns at
// once. Tenant, backup, node, start time and kind stay as inserted.
constexpr std::string_view kFinishRestoreDrill =
    "-- name: FinishRestoreDrill :one\n"
    "UPDATE restore_drill SET finished_at = $2, status = $3, endpoints_total = $4,\n"
    "    endpoints_equal = $5, endpoints_discounted = $6, error = $7\n"
    "WHERE id = $1\n"
    "RETURNING " STEERD_DRILL_COLUMNS;

// max() over no rows is NULL, which COALESCE turns into 0, so a row comes back even before the
// first scheduled drill. Drills of another kind don't count.
constexpr std::string_view kLastRestoreDrillStartedAt =
    "-- name: LastRestoreDrillStartedAt :one\n"
    "SELECT COALESCE(max(started_at), 0)::bigint FROM restore_drill\n"
    "WHERE kind = 'scheduled'";

// The columns are spelled out with their alias because node has an id too, which would make a bare
// id ambiguous. The left join keeps drills without a matching node, and their name reads as an
// empty string.
constexpr std::string_view kListRestoreDrillsByTenant =
    "-- name: ListRestoreDrillsByTenant :many\n"
    "SELECT d.id, d.tenant_id, d.backup_id, d.node_id, d.started_at, d.finished_at, d.status,\n"
    "    d.endpoints_total, d.endpoints_equal, d.endpoints_discounted, d.error, d.created_at,\n"
    "    d.kind, COALESCE(n.name, '')\n"
    "FROM restore_drill d\n"
    "LEFT JOIN node n ON n.id = d.node_id\n"
    "WHERE d.tenant_id = $1\n"
    "ORDER BY d.started_at DESC\n"
    "LIMIT $2 OFFSET $3";

// The most overdue tenant: never drilled first, then the longest since its
// last drill, ties by slug; with its latest ok backup. Only a tenant that
// runs has a live daemon to compare with: one whose deployment a pass
// recorded stopped is passed over until it runs again. The order is settled on
// the tenants alone (the drill table read once, set-wise) and only the winner's
// backups are looked up, which keeps the plan cheap enough to stay off the
// server's JIT compilation.
constexpr std::string_view kNextRestoreDrillCandidate =
    "-- name: NextRestoreDrillCandidate :one\n"
    "SELECT c.id, c.slug, b.id, b.snapshot_ref, b.restore_tested_at\n"
    "FROM (\n"
    "    SELECT t.id, t.slug FROM tenant t\n"
    "    LEFT JOIN (SELECT tenant_id, max(started_at) AS started_at FROM restore_drill\n"
    "               GROUP BY tenant_id) d ON d.tenant_id = t.id\n"
    "    WHERE t.state = 'active' AND t.kind IN ('tenant', 'preview')\n"
    "      AND t.hosting_kind <> 'self_host'\n"
    "      AND NOT EXISTS (SELECT 1 FROM tenant_deployment dep WHERE dep.tenant_id = t.id\n"
    "                      AND dep.actual_state = 'stopped')\n"
    "      AND EXISTS (SELECT 1 FROM backup ok WHERE ok.tenant_id = t.id AND ok.status = 'ok'\n"
    "                  AND ok.forgotten_at IS NULL)\n"
    "    ORDER BY d.started_at ASC NULLS FIRST, t.slug ASC\n"
    "    LIMIT 1) c\n"
    "JOIN LATERAL (\n"
    "    SELECT id, snapshot_ref, restore_tested_at FROM backup\n"
    "    WHERE tenant_id = c.id AND status = 'ok' AND forgotten_at IS NULL\n"
    "    ORDER BY started_at DESC LIMIT 1) b ON true";

// Unlike the choice of the next candidate, this doesn't look at the tenant's state, kind, hosting
// or deployment. The inner lateral join drops a tenant without an ok, unforgotten backup, so that
// case gives no row, just like an unknown id.
constexpr std::string_view kRestoreDrillCandidateForTenant =
    "-- name: RestoreDrillCandidateForTenant :one\n"
    "SELECT t.id, t.slug, b.id, b.snapshot_ref, b.restore_tested_at\n"
    "FROM tenant t\n"
    "JOIN LATERAL (\n"
    "    SELECT id, snapshot_ref, restore_tested_at FROM backup\n"
    "    WHERE tenant_id = t.id AND status = 'ok' AND forgotten_at IS NULL\n"
    "    ORDER BY started_at DESC LIMIT 1) b ON true\n"
    "WHERE t.id = $1";

// Should several drills be running, the one started last is returned.
constexpr std::string_view kRunningRestoreDrill =
    "-- name: RunningRestoreDrill :one\n"
    "SELECT d.id, d.tenant_id, d.started_at, t.slug\n"
    "FROM restore_drill d\n"
    "JOIN tenant t ON t.id = d.tenant_id\n"
    "WHERE d.status = 'running'\n"
    "ORDER BY d.started_at DESC\n"
    "LIMIT 1";

#undef STEERD_DRILL_COLUMNS

}  // namespace

Result<RestoreDrill> DrillQueries::CreateRestoreDrill(const Context& ctx,
                                                      const CreateRestoreDrillParams& arg) {
  return run::One<RestoreDrill>(
      h_.db(), ctx, kCreateRestoreDrill,
      dbx::Args(arg.ID, arg.TenantID, arg.BackupID, arg.NodeID, arg.StartedAt, arg.FinishedAt,
                arg.Status, arg.EndpointsTotal, arg.EndpointsEqual, arg.EndpointsDiscounted,
                arg.Error, arg.CreatedAt, arg.Kind),
      ScanDrill);
}

// An id that matches no drill updates nothing and yields no row.
Result<RestoreDrill> DrillQueries::FinishRestoreDrill(const Context& ctx,
                                                      const FinishRestoreDrillParams& arg) {
  return run::One<RestoreDrill>(h_.db(), ctx, kFinishRestoreDrill,
                                dbx::Args(arg.ID, arg.FinishedAt, arg.Status, arg.EndpointsTotal,
                                          arg.EndpointsEqual, arg.EndpointsDiscounted, arg.Error),
                                ScanDrill);
}

// Gives 0 when no scheduled drill was ever recorded.
Result<int64_t> DrillQueries::LastRestoreDrillStartedAt(const Context& ctx) {
  return run::One<int64_t>(h_.db(), ctx, kLastRestoreDrillStartedAt, {}, run::Value<int64_t>);
}

Result<std::vector<ListRestoreDrillsByTenantRow>> DrillQueries::ListRestoreDrillsByTenant(
    const Context& ctx, const ListRestoreDrillsByTenantParams& arg) {
  return run::Many<ListRestoreDrillsByTenantRow>(h_.db(), ctx, kListRestoreDrillsByTenant,
                                                 dbx::Args(arg.TenantID, arg.Limit, arg.Offset),
                                                 ScanDrillWithNode);
}

// Drills of every kind and status count towards a tenant's last start. With A last drilled at 100,
// B at 50 and C never, the order is C, B, A. The backup conditions appear twice in the statement
// and have to stay alike: if the inner check were looser, a winner without a usable backup would
// leave no row although other tenants qualify.
Result<NextRestoreDrillCandidateRow> DrillQueries::NextRestoreDrillCandidate(const Context& ctx) {
  return run::One<NextRestoreDrillCandidateRow>(h_.db(), ctx, kNextRestoreDrillCandidate, {},
                                                ScanCandidate);
}

Result<RestoreDrillCandidateForTenantRow> DrillQueries::RestoreDrillCandidateForTenant(
    const Context& ctx, const std::string& tenant_id) {
  return run::One<RestoreDrillCandidateForTenantRow>(h_.db(), ctx, kRestoreDrillCandidateForTenant,
                                                     dbx::Args(tenant_id), ScanCandidate);
}

// No running drill means no row, so a caller has to tell that case from a failed query.
Result<RunningRestoreDrillRow> DrillQueries::RunningRestoreDrill(const Context& ctx) {
  return run::One<RunningRestoreDrillRow>(h_.db(), ctx, kRunningRestoreDrill, {}, ScanRunning);
}

}  // namespace steerd::db
