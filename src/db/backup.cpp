#include "db/backup_queries.h"
#include "db/backup_row.h"
#include "db/run.h"
#include "db/text_array.h"

namespace steerd::db {
namespace {

Status ScanOffered(const dbx::Row& row, OfferedBackup& b) {
  return row.Scan(b.ID, b.TenantID, b.SnapshotRef);
}

Status ScanDueTenant(const dbx::Row& row, ListTenantsDueScheduledBackupRow& r) {
  return row.Scan(r.ID, r.Slug, r.DbName);
}

Status ScanOverview(const dbx::Row& row, BackupOverviewRow& r) {
  Backup& b = r.LastBackup;
  ListRestoreDrillsByTenantRow& d = r.LastDrill;
  return row.Scan(r.TenantID, r.Slug, r.DisplayName, r.BackupPolicy, r.DeploymentStopped, b.ID,
                  b.TenantID, b.SnapshotRef, b.Kind, b.StartedAt, b.FinishedAt, b.Status,
                  b.SizeBytes, b.RestoreTestedAt, b.CreatedAt, b.Error, b.Digest, b.ForgottenAt,
                  r.LastOkAt, r.LastOkSizeBytes, r.RestoreTestedAt, d.ID, d.TenantID, d.BackupID,
                  d.NodeID, d.StartedAt, d.FinishedAt, d.Status, d.EndpointsTotal, d.EndpointsEqual,
                  d.EndpointsDiscounted, d.Error, d.CreatedAt, d.Kind, d.NodeName);
}

constexpr std::string_view kCreateBackup =
    "-- name: CreateBackup :one\n"
    "INSERT INTO backup (id, tenant_id, snapshot_ref, kind, started_at, finished_at, status,\n"
    "    size_bytes, restore_tested_at, created_at)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)\n"
    "RETURNING " STEERD_BACKUP_COLUMNS;

// Only a running backup is finished: one closed already (by a start that
// judged it, or by an earlier write of its end) keeps what it says.
constexpr std::string_view kFinishBackup =
    "-- name: FinishBackup :one\n"
    "UPDATE backup SET finished_at = $2, status = $3, size_bytes = $4, snapshot_ref = $5,\n"
    "    error = $6, digest = $7\n"
    "WHERE id = $1 AND status = 'running'\n"
    "RETURNING " STEERD_BACKUP_COLUMNS;

constexpr std::string_view kGetBackup =
    "-- name: GetBackup :one\n"
    "SELECT " STEERD_BACKUP_COLUMNS
    " FROM backup\n"
    "WHERE id = $1";

constexpr std::string_view kLatestOkBackupByTenant =
    "-- name: LatestOkBackupByTenant :one\n"
    "SELECT " STEERD_BACKUP_COLUMNS
    " FROM backup\n"
    "WHERE tenant_id = $1 AND status = 'ok' AND forgotten_at IS NULL\n"
    "ORDER BY started_at DESC\n"
    "LIMIT 1";

// A backup whose snapshot is gone is no longer offered.
constexpr std::string_view kListBackupsByTenant =
    "-- name: ListBackupsByTenant :many\n"
    "SELECT " STEERD_BACKUP_COLUMNS
    " FROM backup\n"
    "WHERE tenant_id = $1 AND forgotten_at IS NULL\n"
    "ORDER BY started_at DESC\n"
    "LIMIT $2 OFFSET $3";

// Only ok scheduled backups make a tenant's daily backup current; manual,
// failed and running ones do not. A tenant whose workload has no active
// revision yet (a new tenant turns active a step before its revision does)
// has nothing to pull from and is not due. The backups are read once, set-wise: a
// look-up per tenant costs a heap visit per backup and pushes the plan's
// estimate over the server's JIT threshold.
constexpr std::string_view kListTenantsDueScheduledBackup =
    "-- name: ListTenantsDueScheduledBackup :many\n"
    "SELECT t.id, t.slug, s.db_name\n"
    "FROM tenant t\n"
    "JOIN tenant_storage s ON s.tenant_id = t.id\n"
    "LEFT JOIN (SELECT tenant_id, max(finished_at) AS finished_at FROM backup\n"
    "           WHERE status = 'ok' AND kind = 'scheduled'\n"
    "           GROUP BY tenant_id) b ON b.tenant_id = t.id\n"
    "WHERE t.state = 'active' AND t.kind IN ('tenant', 'preview') AND t.hosting_kind <> "
    "'self_host'\n"
    "  AND s.backup_policy = 'daily'\n"
    "  AND COALESCE(b.finished_at, 0) <= $1::bigint\n"
    "  AND EXISTS (SELECT 1 FROM managed_workload w\n"
    "              WHERE w.tenant_id = t.id AND w.active_revision_id IS NOT NULL)\n"
    "ORDER BY t.slug";

constexpr std::string_view kListOfferedBackups =
    "-- name: ListOfferedBackups :many\n"
    "SELECT id, tenant_id, snapshot_ref FROM backup\n"
    "WHERE status = 'ok' AND forgotten_at IS NULL AND snapshot_ref <> ''\n"
    "  AND ($1::uuid IS NULL OR tenant_id = $1::uuid)\n"
    "ORDER BY started_at";

// What a listing that failed cannot tell: whether the tenant may have
// snapshots in the repository. An ok row whose snapshot no listing has shown
// gone says so, as does a running one (its snapshot may be stored while its
// end is still to be written) and one closed at a start that could not ask
// the repository for its snapshot (perhaps the tenant's only one, stamped
// nowhere else), and so does a storage row stamped by a backup whose rows a
// reseed dropped with the snapshots left in place.
constexpr std::string_view kTenantMayHoldSnapshots =
    "-- name: TenantMayHoldSnapshots :one\n"
    "SELECT EXISTS (SELECT 1 FROM backup\n"
    "               WHERE tenant_id = $1 AND (status = 'running' OR snapshot_unknown\n"
    "                   OR (status = 'ok' AND forgotten_at IS NULL AND snapshot_ref <> '')))\n"
    "    OR EXISTS (SELECT 1 FROM tenant_storage\n"
    "               WHERE tenant_id = $1 AND last_backup_at IS NOT NULL)";

// Whether this control plane ever stored a snapshot in its repository: a
// backup row that named one or may have stored one, or the control plane's
// own backup.
constexpr std::string_view kRepositoryEverStored =
    "-- name: RepositoryEverStored :one\n"
    "SELECT EXISTS (SELECT 1 FROM backup WHERE snapshot_ref <> '' OR snapshot_unknown)\n"
    "    OR EXISTS (SELECT 1 FROM control_setting WHERE key = 'backup.controlLastAt')";

// Only the first finding counts: a row keeps the time its snapshot was
// first seen gone.
constexpr std::string_view kMarkBackupsForgotten =
    "-- name: MarkBackupsForgotten :many\n"
    "UPDATE backup SET forgotten_at = $2\n"
    "WHERE id = ANY($1::uuid[]) AND forgotten_at IS NULL\n"
    "RETURNING id";

constexpr std::string_view kMarkBackupRestoreTested =
    "-- name: MarkBackupRestoreTested :exec\n"
    "UPDATE backup SET restore_tested_at = $2\n"
    "WHERE id = $1";

// One statement for the whole overview, so the figures of one row come from
// one snapshot. It reads the backup and drill tables once each, set-wise,
// rather than looking each tenant up: per-tenant look-ups through the
// tenant-only backup index cost a heap visit per backup and push the plan's
// estimate over the server's JIT threshold, which alone doubles the time.
// One sort of the backups by tenant and newest start serves both the pick of
// the latest backup and the window that finds the latest ok one (the greatest
// [started_at, value] pair among ok rows) and the newest restore test. The
// deployments recorded stopped, few beside the running ones, are read once
// too, through the partial index that holds only them.
constexpr std::string_view kBackupOverview =
    "-- name: BackupOverview :many\n"
    "WITH lb AS (\n"
    "    SELECT DISTINCT ON (b.tenant_id) b.id, b.tenant_id, b.snapshot_ref, b.kind,\n"
    "        b.started_at, b.finished_at, b.status, b.size_bytes, b.restore_tested_at,\n"
    "        b.created_at, b.error, b.digest, b.forgotten_at,\n"
    "        (max(ARRAY[b.started_at, b.finished_at]) FILTER (WHERE b.status = 'ok') OVER w)[2]\n"
    "            AS ok_finished_at,\n"
    "        (max(ARRAY[b.started_at, b.size_bytes]) FILTER (WHERE b.status = 'ok') OVER w)[2]\n"
    "            AS ok_size_bytes,\n"
    "        max(b.restore_tested_at) OVER w AS max_tested_at\n"
    "    FROM backup b\n"
    "    WINDOW w AS (PARTITION BY b.tenant_id ORDER BY b.started_at DESC\n"
    "        ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)\n"
    "    ORDER BY b.tenant_id, b.started_at DESC),\n"
    "d AS (\n"
    "    SELECT DISTINCT ON (r.tenant_id) r.id, r.tenant_id, r.backup_id, r.node_id,\n"
    "        r.started_at, r.finished_at, r.status, r.endpoints_total, r.endpoints_equal,\n"
    "        r.endpoints_discounted, r.error, r.created_at, r.kind\n"
    "    FROM restore_drill r\n"
    "    ORDER BY r.tenant_id, r.started_at DESC)\n"
    "SELECT t.id, t.slug, t.display_name, s.backup_policy, st.tenant_id IS NOT NULL,\n"
    "    COALESCE(lb.id::text, ''), COALESCE(lb.tenant_id::text, ''),\n"
    "    COALESCE(lb.snapshot_ref, ''), COALESCE(lb.kind, ''), COALESCE(lb.started_at, 0),\n"
    "    lb.finished_at, COALESCE(lb.status, ''), lb.size_bytes, lb.restore_tested_at,\n"
    "    COALESCE(lb.created_at, 0), lb.error, COALESCE(lb.digest, ''), lb.forgotten_at,\n"
    "    COALESCE(lb.ok_finished_at, 0), lb.ok_size_bytes,\n"
    "    COALESCE(lb.max_tested_at, 0),\n"
    "    COALESCE(d.id::text, ''), COALESCE(d.tenant_id::text, ''),\n"
    "    COALESCE(d.backup_id::text, ''), COALESCE(d.node_id::text, ''),\n"
    "    COALESCE(d.started_at, 0), d.finished_at, COALESCE(d.status, ''), d.endpoints_total,\n"
    "    d.endpoints_equal, d.endpoints_discounted, d.error, COALESCE(d.created_at, 0),\n"
    "    COALESCE(d.kind, ''), COALESCE(n.name, '')\n"
    "FROM tenant t\n"
    "JOIN tenant_storage s ON s.tenant_id = t.id\n"
    "LEFT JOIN (SELECT tenant_id FROM tenant_deployment WHERE actual_state = 'stopped') st\n"
    "    ON st.tenant_id = t.id\n"
    "LEFT JOIN lb ON lb.tenant_id = t.id\n"
    "LEFT JOIN d ON d.tenant_id = t.id\n"
    "LEFT JOIN node n ON n.id = d.node_id\n"
    "WHERE t.kind IN ('tenant', 'preview') AND t.state = 'active'\n"
    "ORDER BY t.slug";

constexpr std::string_view kListRunningBackups =
    "-- name: ListRunningBackups :many\n"
    "SELECT " STEERD_BACKUP_COLUMNS
    " FROM backup\n"
    "WHERE status = 'running'\n"
    "ORDER BY started_at DESC";

// Rows a dead process left running can never finish on their own. Those
// the repository could not be asked about may have stored a snapshot.
constexpr std::string_view kFailRunningBackups =
    "-- name: FailRunningBackups :many\n"
    "UPDATE backup SET status = 'failed', finished_at = $1,\n"
    "    error = CASE WHEN id = ANY($3::uuid[]) THEN $4 ELSE $2 END,\n"
    "    snapshot_unknown = id = ANY($3::uuid[])\n"
    "WHERE status = 'running'\n"
    "RETURNING id";

}  // namespace

Result<Backup> BackupQueries::CreateBackup(const Context& ctx, const CreateBackupParams& arg) {
  return run::One<Backup>(
      h_.db(), ctx, kCreateBackup,
      dbx::Args(arg.ID, arg.TenantID, arg.SnapshotRef, arg.Kind, arg.StartedAt, arg.FinishedAt,
                arg.Status, arg.SizeBytes, arg.RestoreTestedAt, arg.CreatedAt),
      ScanBackup);
}

Result<Backup> BackupQueries::FinishBackup(const Context& ctx, const FinishBackupParams& arg) {
  return run::One<Backup>(h_.db(), ctx, kFinishBackup,
                          dbx::Args(arg.ID, arg.FinishedAt, arg.Status, arg.SizeBytes,
                                    arg.SnapshotRef, arg.Error, arg.Digest),
                          ScanBackup);
}

Result<Backup> BackupQueries::GetBackup(const Context& ctx, const std::string& id) {
  return run::One<Backup>(h_.db(), ctx, kGetBackup, dbx::Args(id), ScanBackup);
}

Result<std::vector<Backup>> BackupQueries::ListRunningBackups(const Context& ctx) {
  return run::Many<Backup>(h_.db(), ctx, kListRunningBackups, {}, ScanBackup);
}

Result<Backup> BackupQueries::LatestOkBackupByTenant(const Context& ctx,
                                                     const std::string& tenant_id) {
  return run::One<Backup>(h_.db(), ctx, kLatestOkBackupByTenant, dbx::Args(tenant_id), ScanBackup);
}

Result<std::vector<Backup>> BackupQueries::ListBackupsByTenant(
    const Context& ctx, const ListBackupsByTenantParams& arg) {
  return run::Many<Backup>(h_.db(), ctx, kListBackupsByTenant,
                           dbx::Args(arg.TenantID, arg.Limit, arg.Offset), ScanBackup);
}

Result<std::vector<ListTenantsDueScheduledBackupRow>> BackupQueries::ListTenantsDueScheduledBackup(
    const Context& ctx, int64_t cutoff) {
  return run::Many<ListTenantsDueScheduledBackupRow>(h_.db(), ctx, kListTenantsDueScheduledBackup,
                                                     dbx::Args(cutoff), ScanDueTenant);
}

Result<std::vector<OfferedBackup>> BackupQueries::ListOfferedBackups(
    const Context& ctx, const std::optional<std::string>& tenant_id) {
  return run::Many<OfferedBackup>(h_.db(), ctx, kListOfferedBackups, dbx::Args(tenant_id),
                                  ScanOffered);
}

Result<bool> BackupQueries::TenantMayHoldSnapshots(const Context& ctx,
                                                   const std::string& tenant_id) {
  return run::One<bool>(h_.db(), ctx, kTenantMayHoldSnapshots, dbx::Args(tenant_id),
                        run::Value<bool>);
}

Result<bool> BackupQueries::RepositoryEverStored(const Context& ctx) {
  return run::One<bool>(h_.db(), ctx, kRepositoryEverStored, {}, run::Value<bool>);
}

Result<std::vector<std::string>> BackupQueries::MarkBackupsForgotten(
    const Context& ctx, const MarkBackupsForgottenParams& arg) {
  return run::Many<std::string>(h_.db(), ctx, kMarkBackupsForgotten,
                                dbx::Args(TextArray(arg.IDs), arg.ForgottenAt),
                                run::Value<std::string>);
}

Status BackupQueries::MarkBackupRestoreTested(const Context& ctx,
                                              const MarkBackupRestoreTestedParams& arg) {
  return run::Exec(h_.db(), ctx, kMarkBackupRestoreTested, dbx::Args(arg.ID, arg.RestoreTestedAt));
}

Result<std::vector<std::string>> BackupQueries::FailRunningBackups(
    const Context& ctx, const FailRunningBackupsParams& arg) {
  return run::Many<std::string>(
      h_.db(), ctx, kFailRunningBackups,
      dbx::Args(arg.FinishedAt, arg.Error, TextArray(arg.Unchecked), arg.UncheckedError),
      run::Value<std::string>);
}

Result<std::vector<BackupOverviewRow>> BackupQueries::BackupOverview(const Context& ctx) {
  return run::Many<BackupOverviewRow>(h_.db(), ctx, kBackupOverview, {}, ScanOverview);
}

}  // namespace steerd::db
