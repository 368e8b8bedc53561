#include "reconcile/known_rows.h"

#include "core/id.h"
#include "core/tenant_kind.h"

namespace steerd::reconcile {
namespace {

Status ReadWorkloads(const Context& ctx, db::Queries& q, const std::vector<std::string>& tenant_ids,
                     KnownRows& known) {
  auto workloads = q.ListWorkloadsByTenants(ctx, tenant_ids);
  if (!workloads) return Fail(workloads.error());
  for (auto& w : *workloads) {
    if (w.TenantID) known.workloads[*w.TenantID] = std::move(w);
  }
  return {};
}

Status ReadRevisions(const Context& ctx, db::Queries& q, std::vector<std::string> ids,
                     std::vector<std::string> live_of_workloads, KnownRows& known) {
  // The runtime names revisions itself; one malformed id in a list of keys
  // would fail the read for every tenant.
  std::erase_if(ids, [](const std::string& id) { return !IsIDText(id); });
  if (ids.empty() && live_of_workloads.empty()) return {};
  auto revisions = q.ListWorkloadRevisions(ctx, {std::move(ids), std::move(live_of_workloads)});
  if (!revisions) return Fail(revisions.error());
  for (auto& r : *revisions) known.revisions[r.ID] = std::move(r);
  return {};
}

}  // namespace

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

  if (auto st = ReadWorkloads(ctx, q, ids, known); !st) return Fail(st.error());
  std::vector<std::string> active;
  for (const auto& [tenant, w] : known.workloads) {
    if (w.ActiveRevisionID) active.push_back(*w.ActiveRevisionID);
  }
  if (auto st = ReadRevisions(ctx, q, std::move(active), {}, known); !st) return Fail(st.error());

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

Status ReadActivationRows(const Context& ctx, db::Queries& q,
                          const std::vector<std::string>& tenant_ids,
                          const std::vector<std::string>& revision_ids, KnownRows& known) {
  if (tenant_ids.empty()) return {};
  known.tenants.insert(tenant_ids.begin(), tenant_ids.end());
  if (auto st = ReadWorkloads(ctx, q, tenant_ids, known); !st) return st;
  std::vector<std::string> workloads;
  for (const auto& id : tenant_ids) {
    if (auto it = known.workloads.find(id); it != known.workloads.end()) {
      workloads.push_back(it->second.ID);
    }
  }
  return ReadRevisions(ctx, q, revision_ids, std::move(workloads), known);
}

}  // namespace steerd::reconcile
