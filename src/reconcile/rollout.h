#pragma once

// Moves active tenants to the image they should run, and keeps their routes
// on the generation that serves them.

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "reconcile/known_rows.h"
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
  // Runs the tenant plan for a new generation of the active tenant at its
  // deployment's desired image, under the tenant's work lock.
  Status StartGeneration(const Context& ctx, const db::Tenant& tenant,
                         const db::TenantDeployment& dep);

 private:
  // The revision endpoints a rollout rewrites, written together at its end.
  struct EndpointWrites {
    std::vector<const db::Tenant*> tenants;
    db::UpdateWorkloadRevisionEndpointsParams rows;
  };

  std::vector<std::optional<db::TenantDeployment>> TargetDeployments(
      const Context& ctx, const std::vector<db::Tenant>& tenants, KnownRows& known,
      ErrorList& errs);
  Status RollOne(const Context& ctx, const db::Tenant& tenant, const db::TenantDeployment& dep,
                 const KnownRows* known, EndpointWrites& writes);
  // Without known rows every row is read and the endpoint written at once.
  Status RefreshEndpoint(const Context& ctx, const db::Tenant& tenant, const KnownRows* known,
                         EndpointWrites* writes);

  Parts& p_;
  TenantRules& rules_;
  Provisioner& provisioner_;
};

}  // namespace steerd::reconcile
