#include "tenant/lifecycle.h"

#include <fmt/core.h>

#include <optional>
#include <vector>

#include "core/log.h"
#include "core/tenant_kind.h"
#include "core/tenant_state.h"

namespace steerd::tenant {
namespace {

EraseResult Stopped(Error error, bool rows = false) {
  return std::unexpected(EraseFailure{std::move(error), rows});
}

// How many times a deletion takes its tenant's work lock, the first time
// included: one that lost it takes it anew and starts over, until it has
// lost it this many times and gives up, to be asked again.
constexpr int kHoldAttempts = 3;

Status Named(Status st, bool name_steps, std::string_view step) {
  if (st || !name_steps) return st;
  return Wrap(st.error(), step);
}

}  // namespace

std::string StorageDirOf(std::string_view blob_ref) {
  const bool rooted = blob_ref.starts_with('/');
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= blob_ref.size()) {
    size_t end = blob_ref.find('/', start);
    if (end == std::string_view::npos) end = blob_ref.size();
    std::string_view seg = blob_ref.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(seg);
      }
      continue;
    }
    kept.push_back(seg);
  }
  if (!kept.empty() && kept.back() != "..") kept.pop_back();
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

EraseResult Lifecycle::Erase(const Context& ctx, const db::Tenant& tenant,
                             const ErasePolicy& policy) {
  if (!policy.archive_and_stop) return EraseSteps(ctx, tenant, policy, nullptr);
  for (int attempt = 1;; ++attempt) {
    // A pass at work on the tenant is waited for, and no pass works on it
    // until its rows are gone, whoever moves its state meanwhile (a reseed
    // or a preview's push that read it before the archive): what is
    // removed here stays removed. Taken whatever the state read, since a
    // pass may still be at work on a tenant archived since it began.
    auto held = rows_.HoldAgainstPasses(ctx, tenant, "deletion");
    if (!held) return std::unexpected(EraseFailure{held.error(), false, true});
    // Read again under the lock: a deletion that waited for another of the
    // same tenant finds it gone, and one that lost its lock finds whatever
    // a pass did meanwhile.
    auto now = rows_.Get(ctx, tenant.ID);
    if (!now) return std::unexpected(EraseFailure{now.error(), false, true});
    bool lost = false;
    const StillHeld still_held = [&]() -> Status {
      Status st = held->Check(ctx);
      if (!st) lost = true;
      return st;
    };
    EraseResult erased = EraseSteps(ctx, *now, policy, still_held);
    if (erased || !lost) return erased;
    if (attempt == kHoldAttempts) {
      // Its database sessions keep ending: no fault of the request, nor one
      // a repeat is bound to meet again.
      Logf("tenant: the deletion of {} ({}) lost its work lock again ({}); giving up", tenant.Slug,
           tenant.ID, erased.error().error.Message());
      return std::unexpected(EraseFailure{
          Error(fmt::format("the deletion of tenant {} lost its work lock {} times, its database "
                            "session ending each time",
                            tenant.Slug, kHoldAttempts)),
          false, false, true});
    }
    // Every step succeeds on what is already gone, so starting over under
    // the lock taken anew removes whatever a pass made while it was lost.
    Logf(
        "tenant: the deletion of {} ({}) lost its work lock ({}); taking it anew and starting "
        "over",
        tenant.Slug, tenant.ID, erased.error().error.Message());
  }
}

EraseResult Lifecycle::EraseSteps(const Context& ctx, const db::Tenant& tenant,
                                  const ErasePolicy& policy, const StillHeld& still_held) {
  auto step = [&]() -> Status { return still_held ? still_held() : Status(); };
  if (policy.archive_and_stop && tenant.State != kStateArchived) {
    // Out of the reconciler's reach first: a pass must never find an active
    // tenant on a dropped database and provision it again, empty, should a
    // later step fail and leave the row behind.
    if (auto st = step(); !st) return Stopped(st.error());
    if (auto st = rows_.ArchiveForErasure(ctx, tenant.ID); !st) return Stopped(st.error());
  }
  std::string storage_path;
  if (policy.storage == ErasePolicy::Storage::kWhereStored) {
    auto ref = rows_.BlobRef(ctx, tenant.ID);
    if (!ref) return Stopped(ref.error());
    if (*ref) storage_path = StorageDirOf(**ref);
  }
  if (auto st = EraseOutside(ctx, tenant, policy, storage_path, step); !st) {
    return Stopped(st.error());
  }
  if (erasers_.forget_backups) {
    if (auto st = step(); !st) return Stopped(st.error());
    if (auto st = erasers_.forget_backups(ctx, tenant.ID); !st) {
      return Stopped(st.error().Wrap("forget backups"));
    }
  }
  if (auto st = step(); !st) return Stopped(st.error());
  if (policy.rows == ErasePolicy::Rows::kArchiveCopies) {
    if (auto st =
            Named(rows_.DeleteArchivingCopies(ctx, tenant.ID), policy.name_steps, "delete rows");
        !st) {
      return Stopped(st.error(), true);
    }
    return Erased{tenant, std::move(storage_path)};
  }
  auto gone = rows_.DeletePermanent(ctx, tenant.ID);
  if (!gone) {
    return Stopped(policy.name_steps ? gone.error().Wrap("delete rows") : gone.error(), true);
  }
  return Erased{std::move(*gone), std::move(storage_path)};
}

EraseResult Lifecycle::EraseWithCopies(const Context& ctx, const db::Tenant& tenant) {
  auto copies = rows_.SnapshotsOf(ctx, tenant.ID);
  if (!copies) return Stopped(copies.error());
  copies->push_back(tenant);
  EraseResult last;
  for (const db::Tenant& t : *copies) {
    last = Erase(ctx, t, kOperatorDeletion);
    if (!last) return last;
  }
  return last;
}

Status Lifecycle::EraseOutside(const Context& ctx, const db::Tenant& tenant,
                               const ErasePolicy& policy, const std::string& storage_path,
                               const std::function<Status()>& step) {
  if (policy.archive_and_stop) {
    if (!erasers_.stop) return Fail("stopping tenant workloads is not configured");
    if (auto st = step(); !st) return st;
    if (auto st = erasers_.stop(ctx, tenant.Slug); !st) return st;
  }
  if (erasers_.drop_database) {
    if (auto st = step(); !st) return st;
    if (auto st = Named(erasers_.drop_database(ctx, tenant.ID, tenant.Slug), policy.name_steps,
                        "drop database");
        !st) {
      return st;
    }
  } else if (policy.require_database_drop) {
    return Fail("tenant database manager not configured");
  }
  if (auto st = step(); !st) return st;
  if (policy.revoke_before_purge) {
    if (auto st = RevokeKey(ctx, tenant, policy); !st) return st;
    if (auto st = step(); !st) return st;
    return PurgeStorage(ctx, tenant, policy, storage_path);
  }
  if (auto st = PurgeStorage(ctx, tenant, policy, storage_path); !st) return st;
  if (auto st = step(); !st) return st;
  return RevokeKey(ctx, tenant, policy);
}

Status Lifecycle::PurgeStorage(const Context& ctx, const db::Tenant& tenant,
                               const ErasePolicy& policy, const std::string& storage_path) {
  if (policy.storage == ErasePolicy::Storage::kWhereStored) {
    if (storage_path.empty()) return {};
    if (!erasers_.purge_storage) return Fail("purging tenant storage is not configured");
    return erasers_.purge_storage(ctx, tenant.Slug);
  }
  // A preview's blobs are as disposable as a copy's; left behind they would
  // fill the storage root one branch at a time.
  const auto kind = ParseTenantKind(tenant.Kind);
  if (kind != TenantKind::kPreview && kind != TenantKind::kSnapshot) return {};
  if (!erasers_.purge_storage) return {};
  return erasers_.purge_storage(ctx, tenant.Slug);
}

Status Lifecycle::RevokeKey(const Context& ctx, const db::Tenant& tenant,
                            const ErasePolicy& policy) {
  // A backup instance uses its source's credential, which stays.
  if (!erasers_.revoke_key || ParseTenantKind(tenant.Kind) == TenantKind::kSnapshot) return {};
  return Named(erasers_.revoke_key(ctx, tenant.ID, tenant.Slug, tenant.Kind), policy.name_steps,
               "revoke OpenAI credential");
}

}  // namespace steerd::tenant
