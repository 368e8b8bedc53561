/*
 * Keeps the tenant_storage rows, with the connection string encrypted in the database and plain
 * for callers. CreateStorage seals it before the insert, and both calls that return a row pass
 * through Opened, which unseals it. The two updates touch neither the secret nor return a row, so
 * they go straight to run::Exec.
 */
#include "db/run.h"
#include "db/storage_queries.h"

namespace steerd::db {
namespace {

// Shared by RETURNING and SELECT, in the order ScanStorage reads.
#define STEERD_STORAGE_COLUMNS                                                          \
  "id, tenant_id, cluster, db_name, app_dsn, blob_ref, backup_policy, schema_version, " \
  "schema_status, last_backup_at, created_at, updated_at"

// Filled by position. AppDsn is still sealed at this point; Opened replaces it.
Status ScanStorage(const dbx::Row& row, TenantStorage& s) {
  return row.Scan(s.ID, s.TenantID, s.Cluster, s.DbName, s.AppDsn, s.BlobRef, s.BackupPolicy,
                  s.SchemaVersion, s.SchemaStatus, s.LastBackupAt, s.CreatedAt, s.UpdatedAt);
}

constexpr std::string_view kCreateStorage =
    "-- name: CreateStorage :one\n"
    "INSERT INTO tenant_storage (id, tenant_id, cluster, db_name, app_dsn, blob_ref,\n"
    "    backup_policy, schema_version, schema_status, last_backup_at, created_at, updated_at)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)\n"
    "RETURNING " STEERD_STORAGE_COLUMNS;

constexpr std::string_view kGetStorageByTenant =
    "-- name: GetStorageByTenant :one\n"
    "SELECT " STEERD_STORAGE_COLUMNS
    " FROM tenant_storage\n"
    "WHERE tenant_id = $1";

// The stamp only moves forward: ends of backups may be written out of order.
constexpr std::string_view kUpdateStorageLastBackup =
    "-- name: UpdateStorageLastBackup :exec\n"
    "UPDATE tenant_storage SET last_backup_at = $2, updated_at = $3\n"
    "WHERE tenant_id = $1 AND (last_backup_at IS NULL OR last_backup_at < $2)";

// Has no guard against going back: a lower version overwrites a higher one, unlike the backup
// stamp.
constexpr std::string_view kUpdateStorageSchema =
    "-- name: UpdateStorageSchema :exec\n"
    "UPDATE tenant_storage SET schema_version = $2, schema_status = $3, updated_at = $4\n"
    "WHERE tenant_id = $1";

#undef STEERD_STORAGE_COLUMNS

// The connection string carries the tenant database's password: it is sealed
// before it leaves for the server and opened again in the returned row.
Result<TenantStorage> Opened(const QueryHandle& q, Result<TenantStorage> row) {
  // A failed query, a missing row included, passes through untouched.
  if (!row) return row;
  // The constant has to be the one CreateStorage seals with.
  auto plain = q.OpenSecret(row->AppDsn, kTenantStorageAppDsn);
  // The whole row is given up, so sealed text never reaches a caller as a connection string.
  if (!plain) return Fail(plain.error());
  row->AppDsn = std::move(*plain);
  return row;
}

}  // namespace

Result<TenantStorage> StorageQueries::CreateStorage(const Context& ctx,
                                                    const CreateStorageParams& arg) {
  // Sealing comes first, so a failure here leaves nothing written.
  auto sealed = h_.SealSecret(arg.AppDsn, kTenantStorageAppDsn);
  if (!sealed) return Fail(sealed.error());
  // The sealed value takes the place of arg.AppDsn as $5; binding the field itself would store the
  // password in plain text.
  return Opened(h_, run::One<TenantStorage>(
                        h_.db(), ctx, kCreateStorage,
                        dbx::Args(arg.ID, arg.TenantID, arg.Cluster, arg.DbName, *sealed,
                                  arg.BlobRef, arg.BackupPolicy, arg.SchemaVersion,
                                  arg.SchemaStatus, arg.LastBackupAt, arg.CreatedAt, arg.UpdatedAt),
                        ScanStorage));
}

Result<TenantStorage> StorageQueries::GetStorageByTenant(const Context& ctx,
                                                         const std::string& tenant_id) {
  return Opened(h_, run::One<TenantStorage>(h_.db(), ctx, kGetStorageByTenant, dbx::Args(tenant_id),
                                            ScanStorage));
}

// With 200 stored, an end at 150 matches no row and leaves updated_at alone too, while one at 250
// replaces it.
Status StorageQueries::UpdateStorageLastBackup(const Context& ctx,
                                               const UpdateStorageLastBackupParams& arg) {
  return run::Exec(h_.db(), ctx, kUpdateStorageLastBackup,
                   dbx::Args(arg.TenantID, arg.LastBackupAt, arg.UpdatedAt));
}

Status StorageQueries::UpdateStorageSchema(const Context& ctx,
                                           const UpdateStorageSchemaParams& arg) {
  return run::Exec(h_.db(), ctx, kUpdateStorageSchema,
                   dbx::Args(arg.TenantID, arg.SchemaVersion, arg.SchemaStatus, arg.UpdatedAt));
}

}  // namespace steerd::db
