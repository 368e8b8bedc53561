#pragma once

// The workloads of tenants that are not to run (core::NotToRun). A suspended
// tenant, and an archived one that is not torn down as ephemeral, has its
// deployment recorded stopped, its routes taken off the edge and then its
// workloads stopped; its database, storage, backups and credentials stay.
// One made active again is started with the same data, and served again
// once it runs.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "reconcile/parts.h"
#include "reconcile/provisioner.h"
#include "reconcile/rollout.h"
#include "reconcile/rules.h"

namespace steerd::reconcile {

class Standby {
 public:
  Standby(Parts& p, TenantRules& rules, Provisioner& provisioner, Rollout& rollout)
      : p_(p), rules_(rules), provisioner_(provisioner), rollout_(rollout) {}
  Standby(const Standby&) = delete;
  Standby& operator=(const Standby&) = delete;

  // Decided from one read of the tenants concerned, at most a batch of them,
  // each pass going on after the last one the pass before read: a tenant
  // that cannot be stopped or started holds no other back. One whose stop
  // is recorded and confirmed is not among them, nor stopped again.
  //
  // The record comes before the stop, so that no stop goes unrecorded, and
  // it carries an error until the stop is confirmed: a stop that failed or
  // was cut short (its lock lost, the daemon killed) leaves the deployment
  // recorded stopped with that error, the tenant off the edge, and the
  // tenant listed again, to be stopped by the next pass. An edge that cannot
  // be synced holds no stop back, the first or one tried again, as the
  // prune (which stops every unit of a tenant whose routes the edge does not
  // serve) runs only after a sync that worked. A tenant to run whose
  // deployment is recorded stopped is started here, whatever the last stop
  // left, with or without the rollout; one made active again while its stop
  // ran is started in the same pass.
  Status Reconcile(const Context& ctx);

 private:
  struct Start {
    db::Tenant tenant;
    db::TenantDeployment deployment;
  };

  // Records the tenant's deployment stopped, under its work lock and while
  // the tenant is still not to run; whether it did.
  Result<bool> RecordStopped(const Context& ctx, const db::Tenant& tenant);
  // Takes the recorded tenants off the edge, then stops their workloads,
  // whether the edge took them off or not, and records each stop's outcome.
  // Those made active again meanwhile join the starts.
  void StopRecorded(const Context& ctx, const std::vector<const db::Tenant*>& recorded,
                    std::vector<Start>& starts, ErrorList& errs);
  // Starts the tenant again as its hosting kind wants: a hosted one in a new
  // generation at its deployment's desired image, a self-hosted one by its
  // route and mail address again. A start that fails leaves the deployment
  // recorded stopped.
  Status StartAgain(const Context& ctx, const Start& start);
  Status RecordStopOutcome(const Context& ctx, const db::Tenant& tenant,
                           std::optional<std::string> error);

  std::string Cursor();
  void SetCursor(std::string slug);

  Parts& p_;
  TenantRules& rules_;
  Provisioner& provisioner_;
  Rollout& rollout_;
  std::mutex mu_;
  std::string after_;  // the slug the next read goes on after
};

}  // namespace steerd::reconcile
