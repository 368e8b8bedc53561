#include "reconcile/held.h"

#include <optional>

#include "tenant/work_lock.h"

namespace steerd::reconcile {

Status WhileHeld(Parts& p, const Context& ctx, const db::Tenant& read,
                 const std::function<Status(const StillHeld&)>& work) {
  std::optional<tenant::TenantWorkHold> hold;
  if (p.db) {
    auto taken = tenant::TenantWorkHold::TryTake(*p.db, ctx, read.ID);
    if (!taken) return Wrap(taken.error(), "hold the tenant against its erasure or archive");
    if (!*taken) {
      p.Logf("reconcile: tenant {} ({}) is being deleted or archived; left alone", read.Slug,
             read.ID);
      return {};
    }
    hold = std::move(*taken);
  }
  auto now = p.q.tenants.GetTenant(ctx, read.ID);
  if (!now) {
    if (!now.error().Is(ErrorKind::kNoRows)) return Wrap(now.error(), "read the tenant again");
    p.Logf("reconcile: tenant {} ({}) was deleted after the pass read it; left alone", read.Slug,
           read.ID);
    return {};
  }
  if (now->State != read.State) {
    p.Logf(
        "reconcile: tenant {} ({}) moved from {} to {} after the pass read it; left to the "
        "next pass",
        read.Slug, read.ID, read.State, now->State);
    return {};
  }
  if (!hold) return work([] { return Status(); });
  return work([&]() -> Status {
    if (auto st = hold->Check(ctx); !st) {
      p.Logf("reconcile: tenant {} ({}): {}; its work stops here and is left to the next pass",
             read.Slug, read.ID, st.error().Message());
      return st;
    }
    return {};
  });
}

}  // namespace steerd::reconcile
