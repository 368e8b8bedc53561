#pragma once

// Moves active tenants to the image they should run, and keeps their routes
// on the generation that serves them.

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "reconcile/parts.h"
#include "reconcile/provisioner.h"
#include "reconcile/rules.h"

namespace steerd::reconcile {

class Rollout {
 public:
  Rollout(Parts& p, TenantRules& rules, Provisioner& provisioner)
      : p_(p), rules_(rules), provisioner_(provisioner) {}
  Rollout(const Rollout&) = delete;
  Rollout& operator=(const Rollout&) = delete;

  Status RolloutActiveTenants(const Context& ctx);
  Status RefreshActiveEndpoint(const Context& ctx, const db::Tenant& tenant);

 private:
  Status RollOne(const Context& ctx, const db::Tenant& tenant);

  Parts& p_;
  TenantRules& rules_;
  Provisioner& provisioner_;
};

}  // namespace steerd::reconcile
