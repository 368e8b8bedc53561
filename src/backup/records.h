#pragma once

// The backup and restore-drill records operators and tenants read; they are
// there with or without a backup repository. Database errors come back
// unchanged, so a missing backup is the kNoRows error.

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/queries.h"

namespace steerd::backup {

class Records {
 public:
  // The query object must outlive the service.
  explicit Records(db::Queries& q) : q_(q) {}

  Result<db::Backup> Get(const Context& ctx, const std::string& id);
  // Newest first, one page.
  Result<std::vector<db::Backup>> ListByTenant(const Context& ctx, const std::string& tenant_id,
                                               int32_t limit, int32_t offset);
  // Every tenant's latest backup and drill.
  Result<std::vector<db::BackupOverviewRow>> Overview(const Context& ctx);
  // Newest first, one page.
  Result<std::vector<db::ListRestoreDrillsByTenantRow>> DrillsByTenant(const Context& ctx,
                                                                       const std::string& tenant_id,
                                                                       int32_t limit,
                                                                       int32_t offset);

 private:
  db::Queries& q_;
};

}  // namespace steerd::backup
