#include "reconcile/standby.h"

#include <fmt/core.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "core/id.h"
#include "core/tenant_state.h"
#include "reconcile/held.h"

namespace steerd::reconcile {
Status Standby::Reconcile(const Context& ctx) {
  auto rows = p_.q.deployments.ListStandbyDeployments(ctx);
  if (!rows) return Wrap(rows.error(), "list tenants to stop or start again");
  ErrorList errs;
  std::optional<std::unordered_set<std::string>> with_units;
  for (const auto& row : *rows) {
    const db::Tenant& t = row.tenant;
    if (t.State == kStateActive) {
      if (p_.cfg.RolloutActiveTenants) continue;
      if (auto st = rollout_.StartGeneration(ctx, t, row.deployment); !st) {
        errs.Add(st.error().Wrap("start again").Wrap(TenantLabel(t)));
      }
      continue;
    }
    if (row.deployment.ActualState == db::kDeploymentStopped) {
      // Stopped already: only a unit left on the host (a stop that failed
      // half-way, a step that outlived its lock) is stopped again.
      if (!with_units) {
        auto units = p_.node->TenantsWithUnits(ctx);
        if (!units) {
          errs.Add(units.error().Wrap("list the tenants with units"));
          with_units.emplace();
        } else {
          with_units = std::move(*units);
        }
      }
      if (!with_units->contains(t.ID)) continue;
    }
    if (auto st = StandDown(ctx, t); !st) errs.Add(st.error().Wrap(TenantLabel(t)));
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
