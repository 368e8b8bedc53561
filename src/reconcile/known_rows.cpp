#include "reconcile/known_rows.h"

#include "core/id.h"
#include "core/tenant_kind.h"

namespace steerd::reconcile {

bool KnownRows::RouteListed(const RouteSpec& spec) const {
  const db::TenantRoute* it = routes.Find(spec.Host);
  if (it == nullptr) return false;
  const db::TenantRoute& r = *it;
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

  auto deployments = q.deployments.ListDeploymentsByTenants(ctx, ids);
  if (!deployments) return Fail(deployments.error());
  known.deployments.Fill(std::move(*deployments), &db::TenantDeployment::TenantID);

  auto auth = q.auth.ListTenantAuthByTenants(ctx, ids);
  if (!auth) return Fail(auth.error());
  known.auth.Fill(std::move(*auth), &db::GetTenantAuthRow::TenantID);

  auto trials = q.snapshots.CountLiveImportTrialsBySources(ctx, ids);
  if (!trials) return Fail(trials.error());
  for (const auto& c : *trials) known.live_import_trials[c.SourceTenantID] = c.Count;

  auto workloads = q.workloads.ListWorkloadActiveRevisions(ctx, ids);
  if (!workloads) return Fail(workloads.error());
  known.workloads.Fill(std::move(*workloads), &db::ListWorkloadActiveRevisionsRow::TenantID);

  std::vector<std::string> copies;
  for (const auto& t : tenants) {
    if (ParseTenantKind(t.Kind) == TenantKind::kSnapshot) copies.push_back(t.ID);
  }
  if (!copies.empty()) {
    auto instances = q.snapshots.ListSnapshotInstancesByTenants(ctx, copies);
    if (!instances) return Fail(instances.error());
    known.instances.Fill(std::move(*instances), &db::ListSnapshotInstancesByTenantsRow::TenantID);
  }

  auto routes = q.routes.ListActiveRoutes(ctx);
  if (!routes) return Fail(routes.error());
  known.routes.Fill(std::move(*routes), &db::TenantRoute::Host);
  return known;
}

Result<ActivationRows> ReadActivationRows(const Context& ctx, db::Queries& q,
                                          const std::vector<std::string>& tenant_ids,
                                          std::vector<std::string> revision_ids) {
  ActivationRows rows;
  if (tenant_ids.empty()) return rows;
  auto workloads = q.workloads.ListWorkloadLiveCounts(ctx, tenant_ids);
  if (!workloads) return Fail(workloads.error());
  rows.workloads.Fill(std::move(*workloads), &db::ListWorkloadLiveCountsRow::TenantID);
  std::erase_if(revision_ids, [](const std::string& id) { return !IsIDText(id); });
  if (revision_ids.empty()) return rows;
  auto revisions = q.workloads.ListWorkloadRevisionStates(ctx, revision_ids);
  if (!revisions) return Fail(revisions.error());
  rows.revisions.Fill(std::move(*revisions), &db::ListWorkloadRevisionStatesRow::ID);
  return rows;
}

}  // namespace steerd::reconcile
