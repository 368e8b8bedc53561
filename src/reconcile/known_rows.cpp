#include "reconcile/known_rows.h"

#include "core/id.h"
#include "core/tenant_kind.h"

namespace steerd::reconcile {

bool KnownRows::RouteListed(const RouteSpec& spec) const {
  auto it = routes.find(spec.Host);
  if (it == routes.end()) return false;
  const db::TenantRoute& r = it->second;
  return r.TenantID == spec.TenantID && r.UpstreamKind == spec.UpstreamKind &&
         r.UpstreamTarget == spec.UpstreamTarget && r.Status == "active";
}

Result<KnownRows> ReadRolloutRows(const Context& ctx, db::Queries& q,
                                  const std::vector<db::Tenant>& tenants) {
  KnownRows known;
  std::vector<std::string> ids;
  ids.reserve(tenants.size());
  known.tenants.reserve(tenants.size());
  for (const auto& t : tenants) {
    ids.push_back(t.ID);
    known.tenants.insert(t.ID);
  }
  if (ids.empty()) return known;

  auto deployments = q.ListDeploymentsByTenants(ctx, ids);
  if (!deployments) return Fail(deployments.error());
  for (auto& d : *deployments) known.deployments[d.TenantID] = std::move(d);

  auto auth = q.ListTenantAuthByTenants(ctx, ids);
  if (!auth) return Fail(auth.error());
  for (auto& a : *auth) known.auth[a.TenantID] = std::move(a);

  auto trials = q.CountLiveImportTrialsBySources(ctx, ids);
  if (!trials) return Fail(trials.error());
  for (const auto& c : *trials) known.live_import_trials[c.SourceTenantID] = c.Count;

  auto workloads = q.ListWorkloadActiveRevisions(ctx, ids);
  if (!workloads) return Fail(workloads.error());
  for (auto& w : *workloads) known.workloads[w.TenantID] = std::move(w);

  std::vector<std::string> copies;
  for (const auto& t : tenants) {
    if (ParseTenantKind(t.Kind) == TenantKind::kSnapshot) copies.push_back(t.ID);
  }
  if (!copies.empty()) {
    auto instances = q.ListSnapshotInstancesByTenants(ctx, copies);
    if (!instances) return Fail(instances.error());
    for (auto& i : *instances) known.instances[i.TenantID] = std::move(i);
  }

  auto routes = q.ListActiveRoutes(ctx);
  if (!routes) return Fail(routes.error());
  for (auto& r : *routes) known.routes[r.Host] = std::move(r);
  return known;
}

Result<ActivationRows> ReadActivationRows(const Context& ctx, db::Queries& q,
                                          const std::vector<std::string>& tenant_ids,
                                          std::vector<std::string> revision_ids) {
  ActivationRows rows;
  if (tenant_ids.empty()) return rows;
  auto workloads = q.ListWorkloadLiveCounts(ctx, tenant_ids);
  if (!workloads) return Fail(workloads.error());
  rows.workloads.reserve(workloads->size());
  for (auto& w : *workloads) rows.workloads[w.TenantID] = std::move(w);
  std::erase_if(revision_ids, [](const std::string& id) { return !IsIDText(id); });
  if (revision_ids.empty()) return rows;
  auto revisions = q.ListWorkloadRevisionStates(ctx, revision_ids);
  if (!revisions) return Fail(revisions.error());
  rows.revisions.reserve(revisions->size());
  for (auto& r : *revisions) rows.revisions[r.ID] = std::move(r);
  return rows;
}

}  // namespace steerd::reconcile
