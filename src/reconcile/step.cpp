#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/tenant_state.h"
#include "reconcile/held.h"
#include "reconcile/reconciler.h"

namespace steerd::reconcile {
namespace {

constexpr int32_t kTenantsPerPass = 100;

// The target each tenant's generations are kept at: the route of the
// tenant's own host when it has one, else the route whose host sorts last
// (routes come ordered by host). A stale extra route of a tenant therefore
// never makes the prune stop the generation the tenant's host is served by.
std::map<std::string, std::string> KeptTargets(
    const std::vector<db::TenantRoute>& routes,
    const std::unordered_map<std::string, std::string>& own_host) {
  struct Kept {
    const std::string* target;
    bool pinned;  // by the tenant's own host: later routes do not move it
  };
  std::unordered_map<std::string_view, Kept> by_tenant;
  by_tenant.reserve(routes.size());
  for (const auto& r : routes) {
    auto [it, fresh] = by_tenant.try_emplace(r.TenantID, Kept{&r.UpstreamTarget, false});
    if (!fresh) {
      if (it->second.pinned) continue;
      it->second.target = &r.UpstreamTarget;
    }
    auto own = own_host.find(r.TenantID);
    if (own != own_host.end() && own->second == r.Host) it->second.pinned = true;
  }
  // Put in key order first, so that each entry goes in at the end of the
  // map without a search of its own.
  std::vector<std::pair<std::string_view, const std::string*>> sorted;
  sorted.reserve(by_tenant.size());
  for (const auto& [id, kept] : by_tenant) sorted.emplace_back(id, kept.target);
  std::sort(sorted.begin(), sorted.end());
  std::map<std::string, std::string> keep;
  for (const auto& [id, target] : sorted) keep.emplace_hint(keep.end(), id, *target);
  return keep;
}

}  // namespace

// The own host name of every tenant that has more than one active route; a
// tenant with one route keeps that route's target without a read.
std::unordered_map<std::string, std::string> Reconciler::OwnHostsOfSharedTenants(
    const Context& ctx, const std::vector<db::TenantRoute>& routes) {
  std::unordered_map<std::string_view, int> count;
  count.reserve(routes.size());
  std::vector<std::string> shared;
  for (const auto& r : routes) {
    if (++count[r.TenantID] == 2) shared.push_back(r.TenantID);
  }
  std::unordered_map<std::string, std::string> own;
  if (shared.empty()) return own;
  // Unreadable tenants fall back to the last route by host.
  auto tenants = parts_.q.tenants.ListTenantsByIDs(ctx, shared);
  if (!tenants) return own;
  for (const auto& t : *tenants) own[t.ID] = parts_.cfg.HostForTenant(t);
  return own;
}

Status Reconciler::Step(const Context& ctx) {
  // Every tenant of the pass is decided from the runtime's one observation
  // of the host: asking it afresh for each would make a pass quadratic in
  // tenants.
  parts_.node->BeginPass();
  struct PassEnd {
    NodeRunner& node;
    ~PassEnd() { node.EndPass(); }
  } pass_end{*parts_.node};
  ErrorList errs;

  auto [candidates, retired] = ReconcilePreviewRetirements(ctx);
  errs.Add(retired);

  auto tenants = parts_.q.tenants.ListTenants(
      ctx, db::ListTenantsParams{std::string(kStateProvisioning), 0, kTenantsPerPass});
  if (!tenants) return Wrap(tenants.error(), "list provisioning tenants");

  for (const auto& t : *tenants) {
    if (auto st = WhileHeld(
            parts_, ctx, t,
            [&](const StillHeld& held) { return provisioner_.ReconcileTenant(ctx, t, held); });
        !st) {
      errs.Add(st.error().Wrap(fmt::format("tenant {} ({})", t.Slug, t.ID)));
    }
  }

  if (parts_.edge && !tenants->empty()) {
    if (auto st = parts_.edge->Sync(ctx); !st) errs.Add(st.error().Wrap("edge sync"));
  }

  if (parts_.cfg.RolloutActiveTenants) errs.Add(rollout_.RolloutActiveTenants(ctx));
  // After the work on provisioning and active tenants: a tenant archived while
  // a step of that work outlived its lock has what the step started stopped.
  errs.Add(standby_.Reconcile(ctx));
  errs.Add(copies_.ExpireSnapshots(ctx));
  errs.Add(ReconcileEphemeral(ctx, candidates));

  std::vector<bool> aux_failed(auxiliary_.size(), false);
  for (size_t i = 0; i < auxiliary_.size(); ++i) {
    if (auto st = auxiliary_[i]->Reconcile(ctx); !st) {
      errs.Add(st.error().Wrap("auxiliary reconcile"));
      aux_failed[i] = true;
    }
  }

  if (parts_.edge) {
    if (auto st = parts_.edge->Sync(ctx); !st) {
      errs.Add(st.error().Wrap("edge sync"));
    } else {
      auto kept = parts_.q.routes.ListKeptRoutes(ctx);
      if (!kept) {
        errs.Add(kept.error().Wrap("list routes for generation cleanup"));
      } else {
        // The generations of a tenant not to run whose stop is not recorded
        // yet are kept, unserved: the standby step stops them, recording it.
        std::vector<db::TenantRoute> routes;
        std::vector<db::TenantRoute> unserved;
        routes.reserve(kept->size());
        for (auto& row : *kept) (row.served ? routes : unserved).push_back(std::move(row.route));
        auto keep = KeptTargets(routes, OwnHostsOfSharedTenants(ctx, routes));
        if (!unserved.empty()) {
          keep.merge(KeptTargets(unserved, OwnHostsOfSharedTenants(ctx, unserved)));
        }
        if (auto st = revisions_.ActivatePublishedRevisions(ctx, routes); !st) {
          errs.Add(st.error().Wrap("activate published generations"));
        } else if (auto pr = parts_.node->Prune(ctx, keep); !pr) {
          errs.Add(pr.error().Wrap("prune retired generations"));
        }
      }
      for (size_t i = 0; i < auxiliary_.size(); ++i) {
        if (aux_failed[i]) continue;
        if (auto c = auxiliary_[i]->Commit(ctx); !c) errs.Add(c.error().Wrap("auxiliary commit"));
      }
    }
  }
  return errs.Result();
}

}  // namespace steerd::reconcile
