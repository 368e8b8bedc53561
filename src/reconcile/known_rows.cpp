#include "reconcile/known_rows.h"

#include <functional>
#include <future>
#include <limits>
#include <system_error>

#include "core/id.h"
#include "core/tenant_kind.h"
#include "core/tenant_state.h"

namespace steerd::reconcile {
namespace {

constexpr int32_t kEveryTenant = std::numeric_limits<int32_t>::max();

// Runs two groups of reads, the second on a thread of its own while the
// first runs here, when the handle serves calls at once (a pool): the reads
// are independent statements, and over thousands of tenants their server
// time is most of a pass. Two groups, so a pass needs no more connections
// than the pool keeps idle. On one connection or in a transaction they run in
// order, and the second does not run once the first failed. Either way the
// first group's failure wins, as when they ran in order.
Status BothGroups(const db::Queries& q, const std::function<Status()>& first,
                  const std::function<Status()>& second) {
  std::future<Status> other;
  if (q.handle.db().ServesConcurrently()) {
    try {
      other = std::async(std::launch::async, second);
    } catch (const std::system_error&) {
      // No thread to be had: the reads run in order.
    }
  }
  Status a = first();
  if (!other.valid()) {
    if (!a) return a;
    return second();
  }
  Status b = other.get();
  if (!a) return a;
  return b;
}

}  // namespace

bool KnownRows::RouteListed(const RouteSpec& spec) const {
  const db::TenantRoute* it = routes.Find(spec.Host);
  if (it == nullptr) return false;
  const db::TenantRoute& r = *it;
  return r.TenantID == spec.TenantID && r.UpstreamKind == spec.UpstreamKind &&
         r.UpstreamTarget == spec.UpstreamTarget && r.Status == "active";
}

Result<RolloutRows> ReadRolloutRows(const Context& ctx, db::Queries& q) {
  RolloutRows read;
  KnownRows& known = read.known;
  // The active routes do not depend on which tenants are active, so they are
  // read beside the tenants' own list rather than after it.
  auto tenants = [&]() -> Status {
    auto active = q.tenants.ListTenants(
        ctx, db::ListTenantsParams{std::string(kStateActive), 0, kEveryTenant});
    if (!active) return Fail(active.error());
    read.tenants = std::move(*active);
    return {};
  };
  auto routes = [&]() -> Status {
    auto active = q.routes.ListActiveRoutes(ctx);
    if (!active) return Fail(active.error());
    known.routes.Fill(std::move(*active), &db::TenantRoute::Host);
    return {};
  };
  if (auto st = BothGroups(q, tenants, routes); !st) return Fail(st.error());

  std::vector<std::string> ids;
  ids.reserve(read.tenants.size());
  known.tenants.reserve(read.tenants.size());
  for (const auto& t : read.tenants) {
    ids.push_back(t.ID);
    known.tenants.insert(t.ID);
  }
  if (ids.empty()) return read;

  std::vector<std::string> copies;
  for (const auto& t : read.tenants) {
    if (ParseTenantKind(t.Kind) == TenantKind::kSnapshot) copies.push_back(t.ID);
  }
  // Each group fills members of its own; the workloads with their active
  // revisions take as long as the rest together.
  auto first = [&]() -> Status {
    auto deployments = q.deployments.ListDeploymentsByTenants(ctx, ids);
    if (!deployments) return Fail(deployments.error());
    known.deployments.Fill(std::move(*deployments), &db::TenantDeployment::TenantID);
    if (!copies.empty()) {
      auto instances = q.snapshots.ListSnapshotInstancesByTenants(ctx, copies);
      if (!instances) return Fail(instances.error());
      known.instances.Fill(std::move(*instances), &db::ListSnapshotInstancesByTenantsRow::TenantID);
    }
    auto auth = q.auth.ListTenantAuthByTenants(ctx, ids);
    if (!auth) return Fail(auth.error());
    known.auth.Fill(std::move(*auth), &db::GetTenantAuthRow::TenantID);
    auto trials = q.snapshots.CountLiveImportTrialsBySources(ctx, ids);
    if (!trials) return Fail(trials.error());
    for (const auto& c : *trials) known.live_import_trials[c.SourceTenantID] = c.Count;
    return {};
  };
  auto second = [&]() -> Status {
    auto workloads = q.workloads.ListWorkloadActiveRevisions(ctx, ids);
    if (!workloads) return Fail(workloads.error());
    known.workloads.Fill(std::move(*workloads), &db::ListWorkloadActiveRevisionsRow::TenantID);
    return {};
  };
  if (auto st = BothGroups(q, first, second); !st) return Fail(st.error());
  return read;
}

Result<ActivationRows> ReadActivationRows(
    const Context& ctx, db::Queries& q, const std::vector<std::string>& tenant_ids,
    const std::function<std::vector<std::string>()>& observe) {
  ActivationRows rows;
  auto revisions = [&]() -> Status {
    std::vector<std::string> revision_ids = observe();
    std::erase_if(revision_ids, [](const std::string& id) { return !IsIDText(id); });
    if (revision_ids.empty()) return {};
    auto read = q.workloads.ListWorkloadRevisionStates(ctx, revision_ids);
    if (!read) return Fail(read.error());
    rows.revisions.Fill(std::move(*read), &db::ListWorkloadRevisionStatesRow::ID);
    return {};
  };
  auto workloads = [&]() -> Status {
    if (tenant_ids.empty()) return {};
    auto read = q.workloads.ListWorkloadLiveCounts(ctx, tenant_ids);
    if (!read) return Fail(read.error());
    rows.workloads.Fill(std::move(*read), &db::ListWorkloadLiveCountsRow::TenantID);
    return {};
  };
  if (auto st = BothGroups(q, revisions, workloads); !st) return Fail(st.error());
  return rows;
}

}  // namespace steerd::reconcile
