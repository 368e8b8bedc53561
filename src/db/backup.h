#pragma once

// Records of the backup statements: the backup row, the column lists of the
// scheduler's and the overview's reads, and the parameter records (fields in
// placeholder order).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/drill.h"

namespace steerd::db {

// One row of backup.
struct Backup {
  std::string ID;
  std::string TenantID;
  std::string SnapshotRef;
  std::string Kind;
  int64_t StartedAt = 0;
  std::optional<int64_t> FinishedAt;
  std::string Status;
  std::optional<int64_t> SizeBytes;
  std::optional<int64_t> RestoreTestedAt;
  int64_t CreatedAt = 0;
  std::optional<std::string> Error;
  std::string Digest;
  // Set once the repository no longer holds the snapshot.
  std::optional<int64_t> ForgottenAt;

  bool operator==(const Backup&) const = default;
};

struct CreateBackupParams {
  std::string ID;
  std::string TenantID;
  std::string SnapshotRef;
  std::string Kind;
  int64_t StartedAt = 0;
  std::optional<int64_t> FinishedAt;
  std::string Status;
  std::optional<int64_t> SizeBytes;
  std::optional<int64_t> RestoreTestedAt;
  int64_t CreatedAt = 0;
};

struct FinishBackupParams {
  std::string ID;
  std::optional<int64_t> FinishedAt;
  std::string Status;
  std::optional<int64_t> SizeBytes;
  std::string SnapshotRef;
  std::optional<std::string> Error;
  std::string Digest;
};

struct FailRunningBackupsParams {
  int64_t FinishedAt = 0;
  std::string Error;
  // The rows whose snapshot the repository could not be asked for: closed
  // with UncheckedError instead, and marked as ones that may have stored a
  // snapshot no row names.
  std::vector<std::string> Unchecked;
  std::string UncheckedError;
};

struct ListBackupsByTenantParams {
  std::string TenantID;
  int32_t Limit = 0;
  int32_t Offset = 0;
};

struct MarkBackupRestoreTestedParams {
  std::string ID;
  std::optional<int64_t> RestoreTestedAt;
};

// An ok backup whose row still offers its snapshot.
struct OfferedBackup {
  std::string ID;
  std::string TenantID;
  std::string SnapshotRef;

  bool operator==(const OfferedBackup&) const = default;
};

struct MarkBackupsForgottenParams {
  std::vector<std::string> IDs;
  int64_t ForgottenAt = 0;
};

// A tenant whose daily backup is due, with its database's name.
struct ListTenantsDueScheduledBackupRow {
  std::string ID;
  std::string Slug;
  std::string DbName;

  bool operator==(const ListTenantsDueScheduledBackupRow&) const = default;
};

// One tenant of the backup overview: its latest backup, latest ok backup,
// newest restore test and latest drill. Empty texts and 0 stand for "none".
struct BackupOverviewRow {
  std::string TenantID;
  std::string Slug;
  std::string DisplayName;
  std::string BackupPolicy;
  // A pass recorded its deployment stopped: nothing of it runs to back up.
  bool DeploymentStopped = false;
  // The backup that started last, whatever its status; an empty ID when the
  // tenant has none.
  Backup LastBackup;
  int64_t LastOkAt = 0;
  std::optional<int64_t> LastOkSizeBytes;
  int64_t RestoreTestedAt = 0;
  // The drill that started last, with its node's name; an empty ID when the
  // tenant has none.
  ListRestoreDrillsByTenantRow LastDrill;

  bool operator==(const BackupOverviewRow&) const = default;
};

}  // namespace steerd::db
