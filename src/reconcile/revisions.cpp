#include "reconcile/revisions.h"

#include "core/id.h"
#include "core/text.h"

namespace steerd::reconcile {
Status Revisions::RecordReadyRevision(const Context& ctx, const std::string& image,
                                      const db::Tenant& tenant, const RuntimeObservation& obs) {
  int64_t now = NowMillis();
  auto wl = p_.q.EnsureTenantWorkload(
      ctx,
      db::EnsureTenantWorkloadParams{NewID(), NonEmpty(tenant.ID), tenant.Kind + ":" + tenant.Slug,
                                     tenant.Kind, image, NonEmpty(obs.ImageDigest), now, now});
  if (!wl) return Fail(wl.error());
  auto rev = p_.q.UpsertWorkloadRevision(
      ctx, db::UpsertWorkloadRevisionParams{
               obs.RevisionID, wl->ID, image, obs.ImageDigest, obs.ContainerName, obs.ContainerID,
               obs.Endpoint, "ready", std::nullopt, now, now, std::nullopt, std::nullopt, now});
  if (!rev) return Fail(rev.error());
  return {};
}

Status Revisions::BackfillRevision(const Context& ctx, const std::string& tenant_id,
                                   const RuntimeObservation& obs) {
  auto tenant = p_.q.GetTenant(ctx, tenant_id);
  auto dep = p_.q.GetDeploymentByTenant(ctx, tenant_id);
  if (!tenant || !dep) {
    ErrorList errs;
    if (!tenant) errs.Add(tenant.error());
    if (!dep) errs.Add(dep.error());
    return errs.Result();
  }
  return RecordReadyRevision(ctx, dep->DesiredImage, *tenant, obs);
}

Status Revisions::ActivatePublishedRevisions(const Context& ctx,
                                             const std::vector<db::TenantRoute>& routes) {
  ErrorList errs;
  for (const auto& route : routes) {
    // A generation the edge does not serve yet (or cannot be observed, as
    // with every self-hosted tenant) is left alone without a word.
    auto obs = p_.node->Observation(ctx, route.TenantID, "");
    if (!obs || obs->Endpoint != route.UpstreamTarget) continue;

    auto wl = p_.q.GetWorkloadByTenant(ctx, route.TenantID);
    if (!wl && wl.error().Is(ErrorKind::kNoRows)) {
      if (auto st = BackfillRevision(ctx, route.TenantID, *obs); !st) {
        errs.Add(st);
        continue;
      }
      wl = p_.q.GetWorkloadByTenant(ctx, route.TenantID);
    }
    if (!wl) {
      errs.Add(wl.error());
      continue;
    }
    auto rev = p_.q.GetWorkloadRevision(ctx, obs->RevisionID);
    if (!rev) {
      if (!rev.error().Is(ErrorKind::kNoRows)) {
        errs.Add(rev.error());
        continue;
      }
      if (auto st = BackfillRevision(ctx, route.TenantID, *obs); !st) {
        errs.Add(st);
        continue;
      }
    }
    int64_t now = NowMillis();
    if (auto st = p_.q.ActivateWorkloadRevision(ctx, {obs->RevisionID, now}); !st) {
      errs.Add(st);
      continue;
    }
    if (auto st = p_.q.SetWorkloadActiveRevision(ctx, {wl->ID, obs->RevisionID, now}); !st) {
      errs.Add(st);
      continue;
    }
    errs.Add(p_.q.RetireOtherWorkloadRevisions(ctx, {wl->ID, obs->RevisionID, now}));
  }
  return errs.Result();
}

}  // namespace steerd::reconcile
