#pragma once

// A pass's work on one tenant it has read, kept apart from that tenant's
// erasure or archive by the tenant's work lock (tenant/work_lock.h).

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "reconcile/parts.h"
#include "reconcile/plan.h"

namespace steerd::reconcile {

// Runs work while the pass holds the tenant's work lock, and only when the
// tenant, read again under the lock, is still in the state the pass read it
// in: one deleted, archived or otherwise moved since is left alone, and the
// next pass decides on it from what it is then. The lock is not waited for:
// only an erasure or an archive holds it beside the pass, and its tenant is
// left alone too. Without a pool, as in tests of the pass's order, the state
// is read again unheld.
// The work is handed a check to ask before each step that makes or removes
// something: it fails once the lock was lost (tenant/work_lock.h), and the
// work must then stop and leave the tenant to the next pass. Without a
// pool the check always passes.
// The lock is checked once more after the work. A step under way when the
// lock was lost may have ended after an erasure took the lock and removed
// the tenant: the pass then waits for the lock as an erasure does
// (tenant::kTenantWorkWait), reads the tenant again, and when it is gone,
// and no tenant took its slug meanwhile, removes what a run makes for a
// tenant outside the control database (units, database and role, storage,
// AI credential). The work's outcome is the lock's loss then, with any
// failure of that removal.
Status WhileHeld(Parts& p, const Context& ctx, const db::Tenant& read,
                 const std::function<Status(const StillHeld&)>& work);

// "tenant <slug> (<id>)": how a pass names a tenant in its lines and failures.
std::string TenantLabel(const db::Tenant& tenant);

}  // namespace steerd::reconcile
