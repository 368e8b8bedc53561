#include <fmt/core.h>

#include "core/id.h"
#include "db/tenant_rows.h"
#include "tenant/internal.h"
#include "tenant/service.h"

namespace steerd::tenant {
namespace {

using internal::InTransaction;

// The tenant's own snapshot instance goes first; the copies made from its
// backups were refused before.
constexpr std::string_view kDeleteOwnSnapshotInstance =
    "DELETE FROM snapshot_instance WHERE tenant_id = $1";

constexpr std::string_view kArchiveCopiesOfSource =
    "UPDATE tenant SET state = 'archived', updated_at = $2\n"
    "WHERE state <> 'archived'\n"
    "  AND id IN (SELECT tenant_id FROM snapshot_instance WHERE source_tenant_id = $1)";

constexpr std::string_view kDropBackups[] = {
    "DELETE FROM snapshot_instance WHERE source_tenant_id = $1",
    "DELETE FROM restore_drill WHERE backup_id IN (SELECT id FROM backup WHERE tenant_id = $1)",
    "DELETE FROM backup WHERE tenant_id = $1",
};

std::string JoinSlugs(const std::vector<db::Tenant>& tenants) {
  std::string out;
  for (const auto& t : tenants) {
    if (!out.empty()) out += ", ";
    out += t.Slug;
  }
  return out;
}

// Archives the copies booted from the tenant's backups, then removes the
// backups with their snapshot instances and restore drills.
Status DropBackups(dbx::Pool& pool, const db::Queries& q, const Context& ctx,
                   const std::string& tenant_id) {
  return InTransaction(pool, q, ctx, [&](db::Queries&, dbx::Tx& tx) -> Status {
    if (auto r = tx.ExecContext(ctx, kArchiveCopiesOfSource, dbx::Args(tenant_id, NowMillis()));
        !r) {
      return Wrap(r.error(), "retire the copies booted from these backups");
    }
    for (std::string_view sql : kDropBackups) {
      if (auto r = tx.ExecContext(ctx, sql, dbx::Args(tenant_id)); !r) {
        return Wrap(r.error(), "drop backups");
      }
    }
    return {};
  });
}

}  // namespace

Result<db::Tenant> Service::DeletePermanent(const Context& ctx, const std::string& id) {
  auto tenant = Get(ctx, id);
  if (!tenant) return tenant;
  auto copies = q_.ListSnapshotTenantsBySource(ctx, id);
  if (!copies) return Fail(copies.error());
  if (!copies->empty()) {
    return Fail(ErrorKind::kConflict,
                fmt::format("tenant {} still has snapshot instances ({}); tear them down first",
                            tenant->Slug, JoinSlugs(*copies)));
  }
  auto deleted = InTransaction(*db_, q_, ctx, [&](db::Queries&, dbx::Tx& tx) -> Status {
    if (auto r = tx.ExecContext(ctx, kDeleteOwnSnapshotInstance, dbx::Args(id)); !r) {
      return Fail(r.error());
    }
    for (std::string_view sql : db::kDeleteTenantOwnRows) {
      if (auto r = tx.ExecContext(ctx, sql, dbx::Args(id)); !r) return Fail(r.error());
    }
    return {};
  });
  if (!deleted) return Fail(deleted.error());
  return tenant;
}

Result<db::Tenant> Service::RequestReseed(const Context& ctx, const std::string& id) {
  auto tenant = Get(ctx, id);
  if (!tenant) return tenant;
  if (tenant->State == kStateArchived) {
    return Fail(ErrorKind::kConflict,
                fmt::format("tenant {} is archived; there is nothing to reseed", tenant->Slug));
  }
  if (auto st = DropBackups(*db_, q_, ctx, id); !st) return Fail(st.error());
  return q_.RequestTenantReseed(
      ctx, db::RequestTenantReseedParams{id, std::string(kStateProvisioning), NowMillis()});
}

}  // namespace steerd::tenant
