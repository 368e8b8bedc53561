#pragma once

// Brings tenants forward: a provisioning tenant through the whole plan, a
// self-hosted one to its tunnel route, and any run of the plan.

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "reconcile/copies.h"
#include "reconcile/parts.h"
#include "reconcile/plan.h"
#include "reconcile/revisions.h"
#include "reconcile/rules.h"

namespace steerd::reconcile {

class Provisioner {
 public:
  Provisioner(Parts& p, TenantRules& rules, Copies& copies, Revisions& revisions)
      : p_(p), rules_(rules), copies_(copies), revisions_(revisions) {}
  Provisioner(const Provisioner&) = delete;
  Provisioner& operator=(const Provisioner&) = delete;

  // Brings one provisioning tenant forward through the plan, asking
  // still_held (when given) before each step that makes something.
  Status ReconcileTenant(const Context& ctx, const db::Tenant& tenant,
                         const StillHeld& still_held = {});
  Status ReconcileSelfHosted(const Context& ctx, const db::Tenant& tenant,
                             const StillHeld& still_held = {});
  // What serves a self-hosted tenant from here: its route through its tunnel
  // and its mail address. A failure goes to `failed`, whose outcome is
  // returned; a lost lock is returned as it is.
  Status ReachSelfHosted(const Context& ctx, const db::Tenant& tenant, const StillHeld& still_held,
                         const FailureSink& failed);
  // The working record of a provisioning run of a hosted tenant, with the
  // import trial being promoted into it; the plan is not run yet.
  Result<TenantPass> ProvisioningPass(const Context& ctx, const db::Tenant& tenant);
  Status RunTenantPlan(const Context& ctx, TenantPass& pass);

 private:
  Parts& p_;
  TenantRules& rules_;
  Copies& copies_;
  Revisions& revisions_;
};

}  // namespace steerd::reconcile
