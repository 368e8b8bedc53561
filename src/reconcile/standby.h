#pragma once

// The workloads of tenants that are not to run. A suspended tenant, and an
// archived one that is not torn down as ephemeral, has its workloads stopped
// and its deployment recorded stopped, which keeps it off the edge; its
// database, storage, backups and credentials stay. One made active again is
// started with the same data, and served again once it runs.

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "reconcile/parts.h"
#include "reconcile/rollout.h"

namespace steerd::reconcile {

class Standby {
 public:
  Standby(Parts& p, Rollout& rollout) : p_(p), rollout_(rollout) {}
  Standby(const Standby&) = delete;
  Standby& operator=(const Standby&) = delete;

  // Decided from one read of the tenants concerned: one recorded stopped
  // already is not among them, and costs nothing more. A unit of it still on
  // the host (a stop that failed half-way, a step that outlived its lock) is
  // stopped by the prune, as every unit whose tenant the edge does not serve.
  // Tenants made active again are started here only while the rollout is
  // off; otherwise the rollout starts them, as it does every active tenant
  // not on its image.
  Status Reconcile(const Context& ctx);

 private:
  // Stops the tenant's workloads and records its deployment stopped, under
  // its work lock and while it is still in the state read.
  Status StandDown(const Context& ctx, const db::Tenant& tenant);

  Parts& p_;
  Rollout& rollout_;
};

}  // namespace steerd::reconcile
