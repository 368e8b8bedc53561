#include "reconcile/revisions.h"

#include <deque>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "core/id.h"
#include "core/text.h"
#include "reconcile/known_rows.h"

namespace steerd::reconcile {
Status Revisions::RecordReadyRevision(const Context& ctx, const std::string& image,
                                      const db::Tenant& tenant, const RuntimeObservation& obs) {
  int64_t now = NowMillis();
  auto wl = p_.q.workloads.EnsureTenantWorkload(
      ctx,
      db::EnsureTenantWorkloadParams{NewID(), NonEmpty(tenant.ID), tenant.Kind + ":" + tenant.Slug,
                                     tenant.Kind, image, NonEmpty(obs.ImageDigest), now, now});
  if (!wl) return Fail(wl.error());
  auto rev = p_.q.workloads.UpsertWorkloadRevision(
      ctx, db::UpsertWorkloadRevisionParams{
               obs.RevisionID, wl->ID, image, obs.ImageDigest, obs.ContainerName, obs.ContainerID,
               obs.Endpoint, "ready", std::nullopt, now, now, std::nullopt, std::nullopt, now});
  if (!rev) return Fail(rev.error());
  return {};
}

Status Revisions::BackfillRevision(const Context& ctx, const std::string& tenant_id,
                                   const RuntimeObservation& obs) {
  auto tenant = p_.q.tenants.GetTenant(ctx, tenant_id);
  auto dep = p_.q.deployments.GetDeploymentByTenant(ctx, tenant_id);
  if (!tenant || !dep) {
    ErrorList errs;
    if (!tenant) errs.Add(tenant.error());
    if (!dep) errs.Add(dep.error());
    return errs.Result();
  }
  return RecordReadyRevision(ctx, dep->DesiredImage, *tenant, obs);
}

// The routes the edge serves are observed one by one, but their rows are read
// in two statements for all of them, and each kind of write is one statement
// that holds only the rows that are not yet as the edge has them. A generation
// that was never recorded is backfilled on its own, as before.
Status Revisions::ActivatePublishedRevisions(const Context& ctx,
                                             const std::vector<db::TenantRoute>& routes) {
  struct Served {
    const db::TenantRoute* route;
    RuntimeObservation obs;
  };
  if (routes.empty()) return {};
  std::vector<Served> served;
  // Every routed tenant's workload is read, while the routes are observed;
  // those of tenants whose generation is not served go unused.
  std::vector<std::string> tenant_ids;
  tenant_ids.reserve(routes.size());
  for (const auto& route : routes) tenant_ids.push_back(route.TenantID);
  auto known = ReadActivationRows(ctx, p_.q, tenant_ids, [&] {
    std::vector<std::string> revision_ids;
    for (const auto& route : routes) {
      // A generation the edge does not serve yet (or cannot be observed, as
      // with every self-hosted tenant) is left alone without a word.
      auto obs = p_.node->Observation(ctx, route.TenantID, "");
      if (!obs || obs->Endpoint != route.UpstreamTarget) continue;
      revision_ids.push_back(obs->RevisionID);
      served.push_back({&route, std::move(*obs)});
    }
    return revision_ids;
  });
  if (!known) return Fail(known.error());

  ErrorList errs;
  // The workloads are looked at through views of the rows read; a workload
  // read on its own after a backfill is kept here, for those views to hold.
  std::deque<db::GetWorkloadByTenantRow> read_alone;
  std::unordered_set<std::string_view> decided;  // handled by an earlier route
  db::ActivateWorkloadRevisionsParams activate;
  db::SetWorkloadActiveRevisionsParams point;
  db::RetireOtherLiveWorkloadRevisionsParams retire;
  for (const auto& [route, obs] : served) {
    const std::string& tenant_id = route->TenantID;
    std::string_view workload;
    const std::optional<std::string>* active = nullptr;
    int64_t live = 0;  // of the workload as read, the served revision among them
    if (const auto* w = known->workloads.Find(tenant_id)) {
      workload = w->ID;
      active = &w->ActiveRevisionID;
      live = w->Live;
    }
    // A backfill records the workload and the served revision together.
    bool backfilled = false;
    if (workload.empty()) {
      if (auto st = BackfillRevision(ctx, tenant_id, obs); !st) {
        errs.Add(st);
        continue;
      }
      backfilled = true;
      auto wl = p_.q.workloads.GetWorkloadByTenant(ctx, tenant_id);
      if (!wl) {
        errs.Add(wl.error());
        continue;
      }
      const auto& kept = read_alone.emplace_back(std::move(*wl));
      workload = kept.ID;
      active = &kept.ActiveRevisionID;
    }
    if (decided.contains(workload)) continue;
    const auto* rev = known->revisions.Find(obs.RevisionID);
    bool recorded = rev != nullptr;
    if (!recorded && !backfilled) {
      if (auto st = BackfillRevision(ctx, tenant_id, obs); !st) {
        errs.Add(st);
        continue;
      }
    }
    decided.insert(workload);
    if (!recorded || backfilled || rev->State != "active") {
      activate.IDs.push_back(obs.RevisionID);
    }
    if (*active != obs.RevisionID) {
      point.IDs.emplace_back(workload);
      point.ActiveRevisionIDs.push_back(obs.RevisionID);
    }
    // Any live revision of the workload other than the served one retires.
    const bool served_live = recorded && rev->WorkloadID == workload && rev->State != "retired" &&
                             rev->State != "failed";
    if (live - (served_live ? 1 : 0) > 0) {
      retire.WorkloadIDs.emplace_back(workload);
      retire.KeptIDs.push_back(obs.RevisionID);
    }
  }

  // As for one route: the pointer moves only after the activation, and the
  // others retire only after the pointer moved.
  int64_t now = NowMillis();
  if (!activate.IDs.empty()) {
    activate.ActivatedAt = now;
    if (auto st = p_.q.workloads.ActivateWorkloadRevisions(ctx, activate); !st) {
      errs.Add(st);
      return errs.Result();
    }
  }
  if (!point.IDs.empty()) {
    point.UpdatedAt = now;
    if (auto st = p_.q.workloads.SetWorkloadActiveRevisions(ctx, point); !st) {
      errs.Add(st);
      return errs.Result();
    }
  }
  if (!retire.WorkloadIDs.empty()) {
    retire.RetiredAt = now;
    errs.Add(p_.q.workloads.RetireOtherLiveWorkloadRevisions(ctx, retire));
  }
  return errs.Result();
}

}  // namespace steerd::reconcile
