#pragma once

// Snapshot copies and import trials: restoring a copy, handing it its
// archive, promoting a trial into its source tenant, and expiring copies.

#include <string_view>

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
  Status HandPromotedTrialOver(const Context& ctx, TenantPass& pass);
  Status AbandonPromote(const Context& ctx, TenantPass& pass, const Error& err);
  // Archives a trial other than the tenant the pass holds (the one promoted
  // into it), under its own lock taken without waiting.
  Status RetireTrial(const Context& ctx, const db::Tenant& trial);
  // Archives the copy the pass holds, over the state the run last saw.
  Status RetireHeldCopy(const Context& ctx, TenantPass& pass);
  Status ExpireSnapshots(const Context& ctx);

 private:
  // Gives the running tenant the pass's restored archive.
  Status HandArchiveOver(const Context& ctx, const TenantPass& pass, std::string_view no_endpoint);
  Status PinRestoredRelease(const Context& ctx, const db::Tenant& tenant,
                            std::string_view image_pin);

  Parts& p_;
  TenantRules& rules_;
};

}  // namespace steerd::reconcile
