#pragma once

// The statements of the backup rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/backup.h"
#include "db/models.h"
#include "db/query_handle.h"

namespace steerd::db {

class BackupQueries {
 public:
  explicit BackupQueries(QueryHandle handle) : h_(std::move(handle)) {}

  Result<std::vector<BackupOverviewRow>> BackupOverview(const Context& ctx);
  Result<Backup> CreateBackup(const Context& ctx, const CreateBackupParams& arg);
  // Finishes a running backup; kNoRows for one not running (or not there).
  Result<Backup> FinishBackup(const Context& ctx, const FinishBackupParams& arg);
  // Finishes every running backup as failed, those unchecked marked so; the
  // ids it finished.
  Result<std::vector<std::string>> FailRunningBackups(const Context& ctx,
                                                      const FailRunningBackupsParams& arg);
  Result<Backup> GetBackup(const Context& ctx, const std::string& id);
  // The running backups, newest start first.
  Result<std::vector<Backup>> ListRunningBackups(const Context& ctx);
  Result<Backup> LatestOkBackupByTenant(const Context& ctx, const std::string& tenant_id);
  Result<std::vector<Backup>> ListBackupsByTenant(const Context& ctx,
                                                  const ListBackupsByTenantParams& arg);
  Result<std::vector<ListTenantsDueScheduledBackupRow>> ListTenantsDueScheduledBackup(
      const Context& ctx, int64_t cutoff);
  // The ok backups that still offer a snapshot, of one tenant or (nullopt)
  // of every tenant.
  Result<std::vector<OfferedBackup>> ListOfferedBackups(
      const Context& ctx, const std::optional<std::string>& tenant_id);
  // Whether the tenant may have snapshots in the repository, as its rows
  // tell: ok backups not found gone, running ones, ones closed while the
  // repository could not be asked for their snapshot, or a stamped storage
  // row.
  Result<bool> TenantMayHoldSnapshots(const Context& ctx, const std::string& tenant_id);
  // Whether any snapshot was ever stored in the repository, a tenant's or
  // the control plane's own.
  Result<bool> RepositoryEverStored(const Context& ctx);
  // Marks the rows forgotten; the ids it marked now.
  Result<std::vector<std::string>> MarkBackupsForgotten(const Context& ctx,
                                                        const MarkBackupsForgottenParams& arg);
  Status MarkBackupRestoreTested(const Context& ctx, const MarkBackupRestoreTestedParams& arg);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
