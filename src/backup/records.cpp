/*
 * Forwards each read to one query on the shared query object and returns that query's result as it
 * is. The class holds no state of its own beyond the reference.
 */
#include "backup/records.h"

namespace steerd::backup {

Result<db::Backup> Records::Get(const Context& ctx, const std::string& id) {
  return q_.backups.GetBackup(ctx, id);
}

Result<std::vector<db::Backup>> Records::ListByTenant(const Context& ctx,
                                                      const std::string& tenant_id, int32_t limit,
                                                      int32_t offset) {
  // Limit and offset are passed on unchecked, so the caller has to keep them in range.
  return q_.backups.ListBackupsByTenant(ctx,
                                        db::ListBackupsByTenantParams{tenant_id, limit, offset});
}

Result<std::vector<db::BackupOverviewRow>> Records::Overview(const Context& ctx) {
  return q_.backups.BackupOverview(ctx);
}

Result<std::vector<db::ListRestoreDrillsByTenantRow>> Records::DrillsByTenant(
    const Context& ctx, const std::string& tenant_id, int32_t limit, int32_t offset) {
  return q_.drills.ListRestoreDrillsByTenant(
      ctx, db::ListRestoreDrillsByTenantParams{tenant_id, limit, offset});
}

}  // namespace steerd::backup
