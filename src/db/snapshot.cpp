/*
 * Runs the SQL on snapshot instances, the rows that tie a copy tenant to its source tenant and its
 * backup, and on the tenant moves and backup listing that go with them. A method binds its
 * arguments by position to a statement constant and passes both to the run helpers, with a scanner
 * where rows come back. Column lists and scanners form pairs whose order must agree. State moves
 * and promote requests carry their condition in the WHERE clause, so the database settles a race,
 * not an earlier read.
 */
#include "db/backup_row.h"
#include "db/run.h"
#include "db/snapshot_queries.h"
#include "db/tenant_row.h"
#include "db/text_array.h"

namespace steerd::db {
namespace {

// The tenant columns in table order, under the alias c: the copy in the joins,
// the claimed tenant in the compare-and-set updates.
#define STEERD_COPY_COLUMNS STEERD_TENANT_COLUMNS_OF("c.")

// The order is the one ScanSnapshot reads. The names carry no alias, which suits RETURNING and
// reads of this one table; a join with tenant, which has a created_at too, has to spell them out
// with si.
#define STEERD_SNAPSHOT_COLUMNS                                                          \
  "tenant_id, source_tenant_id, backup_id, expires_at, restored_at, error, created_at, " \
  "purpose, promote_requested_at"

// A live instance is one whose copy is not archived.
#define STEERD_LIVE_INSTANCES                                        \
  "FROM snapshot_instance si JOIN tenant c ON c.id = si.tenant_id\n" \
  "WHERE c.state <> 'archived'"

// Fields are filled by position, so a column added to STEERD_SNAPSHOT_COLUMNS needs its field here
// at the same place. The three columns that may be NULL land in optionals.
Status ScanSnapshot(const dbx::Row& row, SnapshotInstance& s) {
  return row.Scan(s.TenantID, s.SourceTenantID, s.BackupID, s.ExpiresAt, s.RestoredAt, s.Error,
                  s.CreatedAt, s.Purpose, s.PromoteRequestedAt);
}

// Pairs with kListSnapshotInstancesBySource: after purpose come the copy's slug, state and public
// host, and promote_requested_at is not selected.
Status ScanBySource(const dbx::Row& row, ListSnapshotInstancesBySourceRow& s) {
  return row.Scan(s.TenantID, s.SourceTenantID, s.BackupID, s.ExpiresAt, s.RestoredAt, s.Error,
                  s.CreatedAt, s.Purpose, s.Slug, s.State, s.PublicHost);
}

// The expected state in the filter makes the move a compare-and-set: of
// callers that expect the same state, one changes the row and the others find
// none.
constexpr std::string_view kClaimTenantForPromote =
    "-- name: ClaimTenantForPromote :one\n"
    "UPDATE tenant AS c SET state = $2, updated_at = $3\n"
    "WHERE c.id = $1 AND c.state = $4\n"
    "RETURNING " STEERD_COPY_COLUMNS;

// Drops the restore instant and the error together, so the instance reads as neither restored nor
// failed. An id without an instance matches no row.
constexpr std::string_view kClearSnapshotInstanceRestore =
    "-- name: ClearSnapshotInstanceRestore :exec\n"
    "UPDATE snapshot_instance SET restored_at = NULL, error = NULL\n"
    "WHERE tenant_id = $1";

// Setting the stamp back to NULL opens the instance for a new RequestSnapshotPromote, whose filter
// asks for NULL, and takes the copy out of GetPromotingTrialBySource.
constexpr std::string_view kClearSnapshotPromote =
    "-- name: ClearSnapshotPromote :exec\n"
    "UPDATE snapshot_instance SET promote_requested_at = NULL\n"
    "WHERE tenant_id = $1";

// STEERD_LIVE_INSTANCES already ends in a WHERE clause, so further conditions are appended with
// AND. Without GROUP BY the count yields one row even when nothing matches, and a source without
// trials reads as 0 rather than as a missing row.
constexpr std::string_view kCountLiveImportTrialsBySource =
    "-- name: CountLiveImportTrialsBySource :one\n"
    "SELECT count(1) " STEERD_LIVE_INSTANCES
    "\n"
    "  AND si.source_tenant_id = $1 AND si.purpose = 'import'";

// Sources without a live import trial are missing from the answer.
constexpr std::string_view kCountLiveImportTrialsBySources =
    "-- name: CountLiveImportTrialsBySources :many\n"
    "SELECT si.source_tenant_id, count(1) " STEERD_LIVE_INSTANCES
    "\n"
    "  AND si.source_tenant_id = ANY($1::uuid[]) AND si.purpose = 'import'\n"
    "GROUP BY si.source_tenant_id";

// Takes the live instances as they are, over all sources and purposes.
constexpr std::string_view kCountLiveSnapshotInstances =
    "-- name: CountLiveSnapshotInstances :one\n"
    "SELECT count(1) " STEERD_LIVE_INSTANCES;

// The purpose is not looked at, so import trials count here too. A source with two live import
// trials and one live instance of another purpose gives 3 here and 2 in
// CountLiveImportTrialsBySource.
constexpr std::string_view kCountLiveSnapshotInstancesBySource =
    "-- name: CountLiveSnapshotInstancesBySource :one\n"
    "SELECT count(1) " STEERD_LIVE_INSTANCES
    "\n"
    "  AND si.source_tenant_id = $1";

// promote_requested_at is not among the inserted columns, so the table's default decides it;
// RETURNING brings that value back with the rest of the row.
constexpr std::string_view kCreateSnapshotInstance =
    "-- name: CreateSnapshotInstance :one\n"
    "INSERT INTO snapshot_instance (tenant_id, source_tenant_id, backup_id, expires_at,\n"
    "    restored_at, error, created_at, purpose)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)\n"
    "RETURNING " STEERD_SNAPSHOT_COLUMNS;

// The oldest pending request is taken: with requests at 100 and 200, the copy asked for at 100 is
// returned. Neither the copy's state nor its purpose is checked, so the stamp alone decides.
constexpr std::string_view kGetPromotingTrialBySource =
    "-- name: GetPromotingTrialBySource :one\n"
    "SELECT " STEERD_COPY_COLUMNS
    "\n"
    "FROM snapshot_instance si JOIN tenant c ON c.id = si.tenant_id\n"
    "WHERE si.source_tenant_id = $1 AND si.promote_requested_at IS NOT NULL\n"
    "ORDER BY si.promote_requested_at ASC\n"
    "LIMIT 1";

// The key is the copy's id. The instances made from a source are found through source_tenant_id,
// as in ListSnapshotInstancesBySource.
constexpr std::string_view kGetSnapshotInstance =
    "-- name: GetSnapshotInstance :one\n"
    "SELECT " STEERD_SNAPSHOT_COLUMNS
    " FROM snapshot_instance\n"
    "WHERE tenant_id = $1";

// The instances of many copies with their backups' digests; a copy without an
// instance is missing, an instance whose backup is gone has no digest.
constexpr std::string_view kListSnapshotInstancesByTenants =
    "-- name: ListSnapshotInstancesByTenants :many\n"
    "SELECT si.tenant_id, si.source_tenant_id, si.backup_id, si.expires_at, si.restored_at,\n"
    "    si.error, si.created_at, si.purpose, si.promote_requested_at, b.digest\n"
    "FROM snapshot_instance si LEFT JOIN backup b ON b.id = si.backup_id\n"
    "WHERE si.tenant_id = ANY($1::uuid[])";

// Several import trials may share a backup; the newest is the one meant, and
// the id settles equal instants so the answer never depends on the plan.
constexpr std::string_view kGetSnapshotInstanceByBackup =
    "-- name: GetSnapshotInstanceByBackup :one\n"
    "SELECT " STEERD_SNAPSHOT_COLUMNS
    " FROM snapshot_instance\n"
    "WHERE backup_id = $1 AND purpose = $2\n"
    "ORDER BY created_at DESC, tenant_id DESC\n"
    "LIMIT 1";

// An instance is due by time or because its source is archived. With $1 = 100, an expiry of 100 is
// listed, and one of 101 is listed only if the source is archived. Two joins to tenant are needed,
// c for the copy that is returned and s for the source's state. Archived copies are left out, so a
// copy stops appearing once it has been archived.
constexpr std::string_view kListExpiredSnapshotInstances =
    "-- name: ListExpiredSnapshotInstances :many\n"
    "SELECT " STEERD_COPY_COLUMNS
    "\n"
    "FROM snapshot_instance si\n"
    "JOIN tenant c ON c.id = si.tenant_id\n"
    "JOIN tenant s ON s.id = si.source_tenant_id\n"
    "WHERE c.state <> 'archived' AND (si.expires_at <= $1 OR s.state = 'archived')\n"
    "ORDER BY si.expires_at ASC";

// A backup whose snapshot is gone offers nothing to boot or download.
constexpr std::string_view kListSelfBackups =
    "-- name: ListSelfBackups :many\n"
    "SELECT " STEERD_BACKUP_COLUMNS
    " FROM backup\n"
    "WHERE tenant_id = $1 AND forgotten_at IS NULL\n"
    "ORDER BY COALESCE(finished_at, started_at) DESC\n"
    "LIMIT $2";

// Archived copies are listed too; c.state lets the caller tell them apart. Newest first, the
// reverse of ListSnapshotTenantsBySource.
constexpr std::string_view kListSnapshotInstancesBySource =
    "-- name: ListSnapshotInstancesBySource :many\n"
    "SELECT si.tenant_id, si.source_tenant_id, si.backup_id, si.expires_at, si.restored_at,\n"
    "    si.error, si.created_at, si.purpose, c.slug, c.state, c.public_host\n"
    "FROM snapshot_instance si JOIN tenant c ON c.id = si.tenant_id\n"
    "WHERE si.source_tenant_id = $1\n"
    "ORDER BY si.created_at DESC";

// Returns the copies' full tenant rows, not the instances, oldest instance first and archived
// copies included.
constexpr std::string_view kListSnapshotTenantsBySource =
    "-- name: ListSnapshotTenantsBySource :many\n"
    "SELECT " STEERD_COPY_COLUMNS
    "\n"
    "FROM snapshot_instance si JOIN tenant c ON c.id = si.tenant_id\n"
    "WHERE si.source_tenant_id = $1\n"
    "ORDER BY si.created_at ASC";

// The instant is set and the error cleared in one statement, so no reader sees a fresh restore
// beside the error of an earlier attempt.
constexpr std::string_view kMarkSnapshotInstanceRestored =
    "-- name: MarkSnapshotInstanceRestored :exec\n"
    "UPDATE snapshot_instance SET restored_at = $2, error = NULL\n"
    "WHERE tenant_id = $1";

// First request wins: a pending request is never overwritten.
constexpr std::string_view kRequestSnapshotPromote =
    "-- name: RequestSnapshotPromote :one\n"
    "UPDATE snapshot_instance SET promote_requested_at = $2\n"
    "WHERE tenant_id = $1 AND promote_requested_at IS NULL\n"
    "RETURNING " STEERD_SNAPSHOT_COLUMNS;

// A compare-and-set like ClaimTenantForPromote, which also stamps the reseed request. $3 goes to
// both reseed_requested_at and updated_at, so the two hold the same instant.
constexpr std::string_view kRequestTrialReset =
    "-- name: RequestTrialReset :one\n"
    "UPDATE tenant AS c SET state = $2, reseed_requested_at = $3, updated_at = $3\n"
    "WHERE c.id = $1 AND c.state = $4\n"
    "RETURNING " STEERD_COPY_COLUMNS;

// restored_at is left as it was: an error recorded after a restore stands beside the restore
// instant. A missing error writes NULL and so clears the column.
constexpr std::string_view kSetSnapshotInstanceError =
    "-- name: SetSnapshotInstanceError :exec\n"
    "UPDATE snapshot_instance SET error = $2\n"
    "WHERE tenant_id = $1";

#undef STEERD_COPY_COLUMNS
#undef STEERD_SNAPSHOT_COLUMNS
#undef STEERD_LIVE_INSTANCES

}  // namespace

// State_2 goes last because it is $4, the state expected. With State 'suspended' and State_2
// 'active', an active tenant is moved, while one in another state keeps its row and the call finds
// none. Both are plain strings, so swapping them would still compile and turn the move around.
Result<Tenant> SnapshotQueries::ClaimTenantForPromote(const Context& ctx,
                                                      const ClaimTenantForPromoteParams& arg) {
  return run::One<Tenant>(h_.db(), ctx, kClaimTenantForPromote,
                          dbx::Args(arg.ID, arg.State, arg.UpdatedAt, arg.State_2), ScanTenant);
}

// Answers with a Status alone; a caller that needs the cleared row reads it with
// GetSnapshotInstance.
Status SnapshotQueries::ClearSnapshotInstanceRestore(const Context& ctx,
                                                     const std::string& tenant_id) {
  return run::Exec(h_.db(), ctx, kClearSnapshotInstanceRestore, dbx::Args(tenant_id));
}

Status SnapshotQueries::ClearSnapshotPromote(const Context& ctx, const std::string& tenant_id) {
  return run::Exec(h_.db(), ctx, kClearSnapshotPromote, dbx::Args(tenant_id));
}

// The statement has one column, so run::Value reads the count without a scanner of its own.
Result<int64_t> SnapshotQueries::CountLiveImportTrialsBySource(
    const Context& ctx, const std::string& source_tenant_id) {
  return run::One<int64_t>(h_.db(), ctx, kCountLiveImportTrialsBySource,
                           dbx::Args(source_tenant_id), run::Value<int64_t>);
}

// UuidArray packs the ids into a single array parameter, so $1 serves a list of whatever length.
// Given A, B and C with two live trials of A alone, the answer is one record, A with 2; the caller
// has to read the absent B and C as zero. An id listed twice still gives one group.
Result<std::vector<LiveImportTrialCount>> SnapshotQueries::CountLiveImportTrialsBySources(
    const Context& ctx, const std::vector<std::string>& source_tenant_ids) {
  return run::Many<LiveImportTrialCount>(h_.db(), ctx, kCountLiveImportTrialsBySources,
                                         dbx::Args(UuidArray(source_tenant_ids)),
                                         [](const dbx::Row& row, LiveImportTrialCount& c) {
                                           // Follows the select list: the grouped source id first,
                                           // then its count.
                                           return row.Scan(c.SourceTenantID, c.Count);
                                         });
}

// The statement has no placeholder, hence the empty argument list.
Result<int64_t> SnapshotQueries::CountLiveSnapshotInstances(const Context& ctx) {
  return run::One<int64_t>(h_.db(), ctx, kCountLiveSnapshotInstances, {}, run::Value<int64_t>);
}

Result<int64_t> SnapshotQueries::CountLiveSnapshotInstancesBySource(
    const Context& ctx, const std::string& source_tenant_id) {
  return run::One<int64_t>(h_.db(), ctx, kCountLiveSnapshotInstancesBySource,
                           dbx::Args(source_tenant_id), run::Value<int64_t>);
}

// Eight arguments for $1 to $8, in the order of the INSERT's column list. The result is the row as
// the database stored it, scanned from RETURNING.
Result<SnapshotInstance> SnapshotQueries::CreateSnapshotInstance(
    const Context& ctx, const CreateSnapshotInstanceParams& arg) {
  return run::One<SnapshotInstance>(
      h_.db(), ctx, kCreateSnapshotInstance,
      dbx::Args(arg.TenantID, arg.SourceTenantID, arg.BackupID, arg.ExpiresAt, arg.RestoredAt,
                arg.Error, arg.CreatedAt, arg.Purpose),
      ScanSnapshot);
}

// The tenant returned is the copy being promoted, not the source whose id was passed in.
Result<Tenant> SnapshotQueries::GetPromotingTrialBySource(const Context& ctx,
                                                          const std::string& source_tenant_id) {
  return run::One<Tenant>(h_.db(), ctx, kGetPromotingTrialBySource, dbx::Args(source_tenant_id),
                          ScanTenant);
}

Result<SnapshotInstance> SnapshotQueries::GetSnapshotInstance(const Context& ctx,
                                                              const std::string& tenant_id) {
  return run::One<SnapshotInstance>(h_.db(), ctx, kGetSnapshotInstance, dbx::Args(tenant_id),
                                    ScanSnapshot);
}

// The purpose is part of the lookup, so an instance of the same backup with another purpose is not
// found.
Result<SnapshotInstance> SnapshotQueries::GetSnapshotInstanceByBackup(
    const Context& ctx, const GetSnapshotInstanceByBackupParams& arg) {
  return run::One<SnapshotInstance>(h_.db(), ctx, kGetSnapshotInstanceByBackup,
                                    dbx::Args(arg.BackupID, arg.Purpose), ScanSnapshot);
}

// The current instant comes from the caller and not from the database clock, so it must be in the
// unit that expires_at was written in.
Result<std::vector<Tenant>> SnapshotQueries::ListExpiredSnapshotInstances(const Context& ctx,
                                                                          int64_t now) {
  return run::Many<Tenant>(h_.db(), ctx, kListExpiredSnapshotInstances, dbx::Args(now), ScanTenant);
}

// The statement has no ORDER BY, so callers match the rows by TenantID and not by their position
// in tenant_ids.
Result<std::vector<ListSnapshotInstancesByTenantsRow>>
SnapshotQueries::ListSnapshotInstancesByTenants(const Context& ctx,
                                                const std::vector<std::string>& tenant_ids) {
  return run::Many<ListSnapshotInstancesByTenantsRow>(
      h_.db(), ctx, kListSnapshotInstancesByTenants, dbx::Args(UuidArray(tenant_ids)),
      [](const dbx::Row& row, ListSnapshotInstancesByTenantsRow& s) {
        // The first nine fields are the SnapshotInstance base in ScanSnapshot's order; the digest
        // comes last and stays empty when the LEFT JOIN found no backup.
        return row.Scan(s.TenantID, s.SourceTenantID, s.BackupID, s.ExpiresAt, s.RestoredAt,
                        s.Error, s.CreatedAt, s.Purpose, s.PromoteRequestedAt, s.BackupDigest);
      });
}

// The sort key is the end of a backup, or its start while it has no end. A backup started at 300
// and still unfinished thus comes before one finished at 200. Limit caps the rows after the sort,
// so the newest ones are kept.
Result<std::vector<Backup>> SnapshotQueries::ListSelfBackups(const Context& ctx,
                                                             const ListSelfBackupsParams& arg) {
  return run::Many<Backup>(h_.db(), ctx, kListSelfBackups, dbx::Args(arg.TenantID, arg.Limit),
                           ScanBackup);
}

Result<std::vector<ListSnapshotInstancesBySourceRow>>
SnapshotQueries::ListSnapshotInstancesBySource(const Context& ctx,
                                               const std::string& source_tenant_id) {
  return run::Many<ListSnapshotInstancesBySourceRow>(h_.db(), ctx, kListSnapshotInstancesBySource,
                                                     dbx::Args(source_tenant_id), ScanBySource);
}

Result<std::vector<Tenant>> SnapshotQueries::ListSnapshotTenantsBySource(
    const Context& ctx, const std::string& source_tenant_id) {
  return run::Many<Tenant>(h_.db(), ctx, kListSnapshotTenantsBySource, dbx::Args(source_tenant_id),
                           ScanTenant);
}

// RestoredAt is optional, and an empty one writes NULL while still clearing the error.
Status SnapshotQueries::MarkSnapshotInstanceRestored(
    const Context& ctx, const MarkSnapshotInstanceRestoredParams& arg) {
  return run::Exec(h_.db(), ctx, kMarkSnapshotInstanceRestored,
                   dbx::Args(arg.TenantID, arg.RestoredAt));
}

// A request without its instant would leave no request pending while telling
// the caller it stands, and let every later request "win" too; it is refused.
Result<SnapshotInstance> SnapshotQueries::RequestSnapshotPromote(
    const Context& ctx, const RequestSnapshotPromoteParams& arg) {
  if (!arg.PromoteRequestedAt) {
    return Fail(Error::Of(ErrorKind::kValidation, "promote request of snapshot instance " +
                                                      arg.TenantID +
                                                      " without the instant of the request"));
  }
  // With the instant present, finding no row means that a request is already pending or that the
  // id has no instance; the answer does not tell the two apart.
  return run::One<SnapshotInstance>(h_.db(), ctx, kRequestSnapshotPromote,
                                    dbx::Args(arg.TenantID, arg.PromoteRequestedAt), ScanSnapshot);
}

// ReseedRequestedAt fills $3, which the statement uses twice, so there is no separate updated_at
// argument. State is the new state and State_2 the one expected.
Result<Tenant> SnapshotQueries::RequestTrialReset(const Context& ctx,
                                                  const RequestTrialResetParams& arg) {
  return run::One<Tenant>(h_.db(), ctx, kRequestTrialReset,
                          dbx::Args(arg.ID, arg.State, arg.ReseedRequestedAt, arg.State_2),
                          ScanTenant);
}

Status SnapshotQueries::SetSnapshotInstanceError(const Context& ctx,
                                                 const SetSnapshotInstanceErrorParams& arg) {
  return run::Exec(h_.db(), ctx, kSetSnapshotInstanceError, dbx::Args(arg.TenantID, arg.Error));
}

}  // namespace steerd::db
