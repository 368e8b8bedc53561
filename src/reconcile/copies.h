#pragma once

// Snapshot copies and import trials: restoring a copy, handing it its
// archive, promoting a trial into its source tenant, and expiring copies.

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "reconcile/parts.h"
#include "reconcile/rules.h"

namespace steerd::reconcile {

struct TenantPass;

class Copies {
 public:
  Copies(Parts& p, TenantRules& rules) : p_(p), rules_(rules) {}
  Copies(const Copies&) = delete;
  Copies& operator=(const Copies&) = delete;

  // The import trial being promoted into the tenant; an empty row when none.
  Result<db::Tenant> PromotingTrial(const Context& ctx, const db::Tenant& tenant);
  Status RestoreSnapshot(const Context& ctx, TenantPass& pass);
  Status LoadSnapshotArchive(const Context& ctx, TenantPass& pass);
  Status DropSnapshotBlobs(const Context& ctx, const db::Tenant& tenant);
  Status CheckPromotable(const Context& ctx, TenantPass& pass);
  Status ArchivePromotedTrial(const Context& ctx, TenantPass& pass);
  Status LoadPromotedTrial(const Context& ctx, TenantPass& pass);
  Status AbandonPromote(const Context& ctx, TenantPass& pass, const Error& err);
  Status RetireTrial(const Context& ctx, const db::Tenant& trial);
  Status ExpireSnapshots(const Context& ctx);

 private:
  Parts& p_;
  TenantRules& rules_;
};

}  // namespace steerd::reconcile
