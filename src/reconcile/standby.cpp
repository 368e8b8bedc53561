#include "reconcile/standby.h"

#include <fmt/core.h>

#include "core/id.h"
#include "core/tenant_state.h"
#include "reconcile/held.h"

namespace steerd::reconcile {
namespace {

// At most this many tenants are stopped or started per pass; the next pass
// goes on with the rest.
constexpr int32_t kStandbyBatch = 100;

}  // namespace

Status Standby::Reconcile(const Context& ctx) {
  auto rows = p_.q.deployments.ListStandbyDeployments(ctx, kStandbyBatch);
  if (!rows) return Wrap(rows.error(), "list tenants to stop or start again");
  ErrorList errs;
  for (const auto& row : *rows) {
    const db::Tenant& t = row.tenant;
    if (t.State != kStateActive) {
      if (auto st = StandDown(ctx, t); !st) errs.Add(st.error().Wrap(TenantLabel(t)));
      continue;
    }
    if (p_.cfg.RolloutActiveTenants) continue;
    if (auto st = rollout_.StartGeneration(ctx, t, row.deployment); !st) {
      errs.Add(st.error().Wrap("start again").Wrap(TenantLabel(t)));
    }
  }
  return errs.Result();
}

Status Standby::StandDown(const Context& ctx, const db::Tenant& t) {
  return WhileHeld(p_, ctx, t, [&](const StillHeld& held) -> Status {
    if (auto st = held(); !st) return st;
    if (auto st = p_.node->Stop(ctx, t.Slug); !st) return Wrap(st.error(), "stop workloads");
    if (auto st = held(); !st) return st;
    auto dep = p_.q.deployments.SetDeploymentStopped(ctx, {t.ID, NowMillis()});
    if (!dep) return Wrap(dep.error(), "record deployment stopped");
    p_.Logf("reconcile: {} is {}: its workloads are stopped and its routes off the edge",
            TenantLabel(t), t.State);
    return {};
  });
}

}  // namespace steerd::reconcile
