/*
 * Removes tenants with their rows and sends tenants back to be provisioned again, settling the
 * snapshot copies booted from their backups first. The operations read the tenant or its copies
 * outside a transaction, refuse or archive on what they find, and then change rows inside
 * InTransaction. Copies may appear between those two phases, so the teardown and the reseed run
 * CopiesArchived again within the transaction. Archiving a copy is a separate write, which a later
 * refusal does not take back.
 */
#include <fmt/core.h>

#include "core/id.h"
#include "tenant/internal.h"
#include "tenant/service.h"
#include "tenant/state_move.h"

namespace steerd::tenant {
namespace {

using internal::InTransaction;

std::string JoinSlugs(const std::vector<db::Tenant>& tenants) {
  std::string out;
  for (const auto& t : tenants) {
    // The separator waits until something has been written, so slugs a and b give "a, b" and a
    // lone slug gets no comma.
    if (!out.empty()) out += ", ";
    out += t.Slug;
  }
  return out;
}

// Refuses (kConflict) while a copy booted from the tenant's backups is not
// archived: one made after the copies were archived, whose instance row must
// not go from under it. Run inside the transaction that removes the rows.
Status CopiesArchived(db::Queries& tq, const Context& ctx, const std::string& source_id) {
  auto copies = tq.snapshots.ListSnapshotTenantsBySource(ctx, source_id);
  if (!copies) return Fail(copies.error());
  std::vector<db::Tenant> live;
  for (auto& copy : *copies) {
    if (copy.State != kStateArchived) live.push_back(std::move(copy));
  }
  // A source with no copies at all passes too, not just one whose copies are all archived.
  if (live.empty()) return {};
  return Fail(ErrorKind::kConflict,
              fmt::format("snapshot instances came up meanwhile ({}); try again", JoinSlugs(live)));
}

// The teardown's archive of a copy: the pass never waits for a lock, and a
// copy whose lock another holds is being archived or erased by it already.
Status ArchiveCopyUnheld(dbx::Pool& pool, db::TenantQueries& q, const Context& ctx,
                         const db::Tenant& copy) {
  // An error here means the lock could not be asked for; an empty optional means another holder
  // has it. The hold lives until the function returns, so the state below is written under the
  // lock.
  auto held = TenantWorkHold::TryTake(pool, ctx, copy.ID);
  if (!held) return Wrap(held.error(), fmt::format("hold snapshot instance {}", copy.Slug));
  if (!*held) {
    return Fail(
        ErrorKind::kConflict,
        fmt::format("snapshot instance {} is being worked on; left for the next pass", copy.Slug));
  }
  // The copy was listed before its lock was taken, so it may have moved since. Such a lost race
  // comes back as a value with the state found, not as an error; an empty state means the row is
  // gone.
  auto moved = TryMoveState(q, ctx, copy, kStateArchived, MoveRule::kDirect);
  if (!moved) return Wrap(moved.error(), fmt::format("archive snapshot instance {}", copy.Slug));
  if (!moved->moved) {
    return Fail(ErrorKind::kConflict,
                fmt::format("snapshot instance {} moved to {} meanwhile; left for the next pass",
                            copy.Slug, moved->found.empty() ? "gone" : moved->found));
  }
  return {};
}

}  // namespace

Result<db::Tenant> Service::DeletePermanent(const Context& ctx, const std::string& id) {
  auto tenant = Get(ctx, id);
  if (!tenant) return tenant;
  auto copies = q_.snapshots.ListSnapshotTenantsBySource(ctx, id);
  if (!copies) return Fail(copies.error());
  // Even archived copies refuse here, unlike in DeleteArchivingCopies, which archives the copies
  // itself and removes their instance rows.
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
  // The record read at the start, since the row no longer exists.
  return tenant;
}

Status Service::DeleteArchivingCopies(const Context& ctx, const std::string& id) {
  auto copies = SnapshotsOf(ctx, id);
  if (!copies) return Fail(copies.error());
  for (const auto& copy : *copies) {
    // Makes a repeated pass cheap and safe: copies archived before an earlier attempt failed are
    // passed over, and the work resumes at the first one still live.
    if (copy.State == kStateArchived) continue;
    if (auto st = ArchiveCopyUnheld(*db_, q_.tenants, ctx, copy); !st) return st;
  }
  return InTransaction(*db_, q_, ctx, [&](db::Queries& tq, dbx::Tx&) -> Status {
    if (auto st = CopiesArchived(tq, ctx, id); !st) return st;
    if (auto st = tq.tenants.DeleteSnapshotInstancesOfTenant(ctx, id); !st) return st;
    return tq.tenants.DeleteTenantOwnRows(ctx, id);
  });
}

Result<std::optional<std::string>> Service::BlobRef(const Context& ctx,
                                                    const std::string& tenant_id) {
  auto storage = q_.storage.GetStorageByTenant(ctx, tenant_id);
  if (storage) return std::optional<std::string>(storage->BlobRef);
  // Having no storage row is a normal answer, an empty optional, so callers can tell it from a
  // failed query.
  if (storage.error().Is(ErrorKind::kNoRows)) return std::optional<std::string>();
  return Fail(storage.error());
}

Status Service::ArchiveForErasure(const Context& ctx, const std::string& id) {
  auto tenant = Get(ctx, id);
  if (!tenant) return Wrap(tenant.error(), "archive tenant before erasing it");
  // Lets an erasure that stopped after archiving be repeated.
  if (tenant->State == kStateArchived) return {};
  auto archived = MoveState(q_.tenants, ctx, *tenant, kStateArchived, MoveRule::kDirect);
  if (!archived) return Wrap(archived.error(), "archive tenant before erasing it");
  return {};
}

Result<db::Tenant> Service::RequestReseed(const Context& ctx, const std::string& id) {
  auto tenant = Get(ctx, id);
  if (!tenant) return tenant;
  auto refuse_archived = [](const db::Tenant& t) {
    return Fail(ErrorKind::kConflict,
                fmt::format("tenant {} is archived; there is nothing to reseed", t.Slug));
  };
  // Checked before the copies are touched, so a request bound to be refused archives none of them.
  if (tenant->State == kStateArchived) return refuse_archived(*tenant);
  if (auto archived = ArchiveSnapshotsOf(ctx, id, "reseed"); !archived) {
    return Wrap(archived.error(), "retire the copies booted from these backups");
  }
  // The backups go with the request or not at all: a tenant that moved
  // meanwhile keeps them.
  return InTransaction(*db_, q_, ctx, [&](db::Queries& tq, dbx::Tx&) -> Result<db::Tenant> {
    // Read afresh because archiving the copies may have waited on their locks. This state, not the
    // one read at the start, is what the update below expects to replace.
    auto now = tq.tenants.GetTenant(ctx, id);
    if (!now) {
      if (IsNoRows(now.error())) return Fail(ErrorKind::kNotFound, "tenant " + id);
      return now;
    }
    if (now->State == kStateArchived) return refuse_archived(*now);
    if (auto st = CopiesArchived(tq, ctx, id); !st) {
      return Wrap(st.error(), "retire the copies booted from these backups");
    }
    if (auto st = tq.tenants.DropTenantBackups(ctx, id); !st) return Fail(st.error());
    auto moved = tq.tenants.RequestTenantReseed(
        ctx, db::RequestTenantReseedParams{id, std::string(kStateProvisioning), NowMillis(),
                                           now->State});
    // No row matched the expected state: if it was read as "provisioning" and has since become
    // "archived", nothing is updated. Failing here also undoes the dropping of the backups above.
    if (!moved && IsNoRows(moved.error())) return Fail(ChangedMeanwhile(*now, kStateProvisioning));
    return moved;
  });
}

}  // namespace steerd::tenant
