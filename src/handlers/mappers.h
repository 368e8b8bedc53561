#pragma once

// Rows of the control database as the records the API answers with. Nullable
// columns become null members; instants are UTC.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "db/queries.h"
#include "tenant/service.h"

namespace steerd::handlers {

api::Instant InstantOf(int64_t millis);
api::OptInstant InstantPtr(const std::optional<int64_t>& millis);
// The canonical text of a stored id as an id; text that does not parse gives
// the all-zero id.
api::Uuid UuidOf(const std::string& id);
api::Uuid UuidOf(const std::optional<std::string>& id);

api::Tenant MapTenant(const db::Tenant& row);
api::Route MapRoute(const db::TenantRoute& row);
api::Deployment MapDeployment(const db::TenantDeployment& row);
api::Mail MapMail(const db::TenantMail& row);
api::Release MapRelease(const db::Release& row);
api::Preview MapPreview(const tenant::PreviewView& view);
// Every backup and restore drill the API answers with, the overview's
// latest ones among them, goes through these.
api::Backup MapBackup(const db::Backup& row);
api::RestoreDrill MapRestoreDrill(const db::ListRestoreDrillsByTenantRow& row);
api::BackupOverviewItem MapBackupOverviewItem(const db::BackupOverviewRow& row);

// Every row through the mapper, in order; no rows give an empty list.
template <typename Row, typename Map>
auto MapAll(const std::vector<Row>& rows, Map map) {
  std::vector<decltype(map(rows.front()))> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(map(row));
  return out;
}

}  // namespace steerd::handlers
