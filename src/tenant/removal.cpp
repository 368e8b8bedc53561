#include <fmt/core.h>

#include "core/id.h"
#include "tenant/internal.h"
#include "tenant/service.h"

namespace steerd::tenant {
namespace {

using internal::InTransaction;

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
  return InTransaction(pool, q, ctx, [&](db::Queries& tq, dbx::Tx&) -> Status {
    if (auto st = tq.tenants.ArchiveSnapshotCopiesOf(ctx, {tenant_id, NowMillis()}); !st) {
      return Wrap(st.error(), "retire the copies booted from these backups");
    }
    return tq.tenants.DropTenantBackups(ctx, tenant_id);
  });
}

}  // namespace

Result<db::Tenant> Service::DeletePermanent(const Context& ctx, const std::string& id) {
  auto tenant = Get(ctx, id);
  if (!tenant) return tenant;
  auto copies = q_.snapshots.ListSnapshotTenantsBySource(ctx, id);
  if (!copies) return Fail(copies.error());
  if (!copies->empty()) {
    return Fail(ErrorKind::kConflict,
                fmt::format("tenant {} still has snapshot instances ({}); tear them down first",
                            tenant->Slug, JoinSlugs(*copies)));
  }
  // The copies made from its backups were refused above; only its own
  // instance row names it.
  auto deleted = InTransaction(*db_, q_, ctx, [&](db::Queries& tq, dbx::Tx&) -> Status {
    if (auto st = tq.tenants.DeleteOwnSnapshotInstance(ctx, id); !st) return st;
    return tq.tenants.DeleteTenantOwnRows(ctx, id);
  });
  if (!deleted) return Fail(deleted.error());
  return tenant;
}

Status Service::DeleteArchivingCopies(const Context& ctx, const std::string& id) {
  return InTransaction(*db_, q_, ctx, [&](db::Queries& tq, dbx::Tx&) -> Status {
    if (auto st = tq.tenants.ArchiveSnapshotCopiesOf(ctx, {id, NowMillis()}); !st) return st;
    if (auto st = tq.tenants.DeleteSnapshotInstancesOfTenant(ctx, id); !st) return st;
    return tq.tenants.DeleteTenantOwnRows(ctx, id);
  });
}

Result<std::optional<std::string>> Service::BlobRef(const Context& ctx,
                                                    const std::string& tenant_id) {
  auto storage = q_.storage.GetStorageByTenant(ctx, tenant_id);
  if (storage) return std::optional<std::string>(storage->BlobRef);
  if (storage.error().Is(ErrorKind::kNoRows)) return std::optional<std::string>();
  return Fail(storage.error());
}

Status Service::ArchiveForErasure(const Context& ctx, const std::string& id) {
  auto archived = q_.tenants.UpdateTenantState(
      ctx, db::UpdateTenantStateParams{id, std::string(kStateArchived), NowMillis()});
  if (!archived) return Wrap(archived.error(), "archive tenant before erasing it");
  return {};
}

Result<db::Tenant> Service::RequestReseed(const Context& ctx, const std::string& id) {
  auto tenant = Get(ctx, id);
  if (!tenant) return tenant;
  if (tenant->State == kStateArchived) {
    return Fail(ErrorKind::kConflict,
                fmt::format("tenant {} is archived; there is nothing to reseed", tenant->Slug));
  }
  if (auto st = DropBackups(*db_, q_, ctx, id); !st) return Fail(st.error());
  return q_.tenants.RequestTenantReseed(
      ctx, db::RequestTenantReseedParams{id, std::string(kStateProvisioning), NowMillis()});
}

}  // namespace steerd::tenant
