#pragma once

// The backup table's columns in table order and their scan, shared by every
// statement file that returns a Backup. Private to the db module.

#include "core/error.h"
#include "db/backup.h"
#include "dbx/value.h"

namespace steerd::db {

#define STEERD_BACKUP_COLUMNS                                                        \
  "id, tenant_id, snapshot_ref, kind, started_at, finished_at, status, size_bytes, " \
  "restore_tested_at, created_at, error, digest, forgotten_at"

inline Status ScanBackup(const dbx::Row& row, Backup& b) {
  return row.Scan(b.ID, b.TenantID, b.SnapshotRef, b.Kind, b.StartedAt, b.FinishedAt, b.Status,
                  b.SizeBytes, b.RestoreTestedAt, b.CreatedAt, b.Error, b.Digest, b.ForgottenAt);
}

}  // namespace steerd::db
