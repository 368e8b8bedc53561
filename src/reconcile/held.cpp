#include "reconcile/held.h"

#include <fmt/core.h>

#include <optional>
#include <string>

#include "core/tenant_kind.h"
#include "tenant/service.h"
#include "tenant/work_lock.h"

namespace steerd::reconcile {
namespace {

// What a run of the plan makes for a tenant outside the control database,
// whose rows cannot outlive the tenant's own: its units with their
// credential files, its database and login role, its storage and its AI
// credential. Every removal succeeds on what is already gone.
Status RemoveMadeFor(Parts& p, const Context& ctx, const db::Tenant& gone) {
  ErrorList errs;
  if (auto st = p.node->Stop(ctx, gone.Slug); !st) errs.Add(st.error().Wrap("stop workloads"));
  if (p.dbmgr) {
    if (auto st = p.dbmgr->DropDatabase(ctx, gone.ID, gone.Slug); !st) {
      errs.Add(st.error().Wrap("drop database"));
    }
  }
  if (p.purge) {
    if (auto st = p.purge(ctx, gone.Slug); !st) errs.Add(st.error().Wrap("purge storage"));
  }
  // The stored credential went with the tenant's rows; one minted after the
  // erasure revoked it is found by the slug. A backup instance runs on its
  // source's credential, which stays.
  if (p.openai && ParseTenantKind(gone.Kind) != TenantKind::kSnapshot) {
    if (auto st = p.openai->RevokeUnrecorded(ctx, gone.Slug, gone.Kind); !st) {
      errs.Add(st.error().Wrap("revoke OpenAI credential"));
    }
  }
  return errs.Result();
}

// After the lock was lost under the work: a step under way then may have
// gone on to make something after another party took the lock, an erasure
// that removed the tenant before the step ended. The pass waits for the lock
// as an erasure does, and removes what a run makes for a tenant that is
// gone, unless a tenant of the same slug, which everything made is named
// after, came meanwhile: that is the new tenant's now. A tenant whose row
// stands keeps what was made for it; archived, its units are stopped later
// in this pass (Standby, or the prune), its data stays for its erasure.
Status Settle(Parts& p, const Context& ctx, const db::Tenant& read) {
  auto again = tenant::TenantWorkHold::Take(
      *p.db, Context::WithTimeout(ctx, tenant::kTenantWorkWait), read.ID);
  if (!again) {
    return Wrap(again.error(),
                "take the work lock anew to see whether the tenant is gone; what its step made "
                "is left");
  }
  auto now = p.q.tenants.GetTenant(ctx, read.ID);
  if (now) return {};
  if (!now.error().Is(ErrorKind::kNoRows)) return Wrap(now.error(), "read the tenant again");
  auto namesake = p.q.tenants.GetTenantBySlug(ctx, read.Slug);
  if (namesake) {
    p.Logf(
        "reconcile: {} was erased while its work went on, and tenant {} took its slug meanwhile; "
        "what is named after the slug is left to it",
        TenantLabel(read), namesake->ID);
    return {};
  }
  if (!namesake.error().Is(ErrorKind::kNoRows)) {
    return Wrap(namesake.error(), "look for a tenant of the same slug");
  }
  if (auto st = RemoveMadeFor(p, ctx, read); !st) {
    return Wrap(st.error(), "remove what was made for the erased tenant");
  }
  p.Logf("reconcile: {} was erased while its work went on; what the work made for it is removed",
         TenantLabel(read));
  return {};
}

}  // namespace

std::string TenantLabel(const db::Tenant& t) { return fmt::format("tenant {} ({})", t.Slug, t.ID); }

Status WhileHeld(Parts& p, const Context& ctx, const db::Tenant& read,
                 const std::function<Status(const StillHeld&)>& work) {
  std::optional<tenant::TenantWorkHold> hold;
  if (p.db) {
    auto taken = tenant::TenantWorkHold::TryTake(*p.db, ctx, read.ID);
    if (!taken) return Wrap(taken.error(), "hold the tenant against its erasure or archive");
    if (!*taken) {
      p.Logf("reconcile: {} is being deleted or archived; left alone", TenantLabel(read));
      return {};
    }
    hold = std::move(*taken);
  }
  auto now = p.q.tenants.GetTenant(ctx, read.ID);
  if (!now) {
    if (!now.error().Is(ErrorKind::kNoRows)) return Wrap(now.error(), "read the tenant again");
    p.Logf("reconcile: {} was deleted after the pass read it; left alone", TenantLabel(read));
    return {};
  }
  if (now->State != read.State) {
    p.Logf("reconcile: {} moved from {} to {} after the pass read it; left to the next pass",
           TenantLabel(read), read.State, now->State);
    return {};
  }
  if (!hold) return work([] { return Status(); });
  std::optional<Error> lost;
  auto check = [&]() -> Status {
    if (lost) return Fail(*lost);
    if (auto st = hold->Check(ctx); !st) {
      lost = st.error();
      p.Logf("reconcile: {}: {}; its work stops here and is left to the next pass",
             TenantLabel(read), st.error().Message());
      return st;
    }
    return {};
  };
  Status done = work(check);
  // Asked once more after the work: its last step may have been the one
  // under way when the lock went.
  if (!lost) (void)check();
  if (!lost) return done;
  hold.reset();
  ErrorList errs;
  errs.Add(done ? *lost : done.error());
  errs.Add(Settle(p, ctx, read));
  return errs.Result();
}

}  // namespace steerd::reconcile
