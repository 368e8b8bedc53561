#include "core/id.h"
#include "core/tenant_state.h"
#include "reconcile/plan.h"
#include "reconcile/reconciler.h"

namespace steerd::reconcile {
namespace {

constexpr int32_t kRolloutPage = 100;

}  // namespace

// Every active tenant is considered, newest first, a page of 100 at a time,
// so a platform with many tenants never leaves its oldest ones behind.
Status Reconciler::RolloutActiveTenants(const Context& ctx) {
  ErrorList errs;
  for (int32_t offset = 0;; offset += kRolloutPage) {
    auto page =
        q_.ListTenants(ctx, db::ListTenantsParams{std::string(kStateActive), offset, kRolloutPage});
    if (!page) return Wrap(page.error(), "list active tenants");
    for (const auto& t : *page) {
      if (auto st = RollOne(ctx, t); !st) {
        errs.Add(st.error().Wrap(fmt::format("tenant {} ({})", t.Slug, t.ID)));
      }
    }
    if (static_cast<int32_t>(page->size()) < kRolloutPage) break;
  }
  return errs.Result();
}

// One tenant of the rollout; failures carry their step, the caller adds the
// tenant.
Status Reconciler::RollOne(const Context& ctx, const db::Tenant& t) {
  if (t.HostingKind == "self_host") return {};
  if (t.Kind == "preview" && t.PreviewAbsentSince) return {};

  auto dep = EnsureDeployment(ctx, t);
  if (!dep) return Wrap(dep.error(), "ensure deployment");
  std::string target = TargetImage(t, *dep);
  if (target != dep->DesiredImage) {
    dep = q_.UpdateDeploymentDesired(
        ctx, db::UpdateDeploymentDesiredParams{t.ID, target, dep->ReleaseChannel, dep->RolloutRing,
                                               dep->DesiredState, NowMillis()});
    if (!dep) return Wrap(dep.error(), "update desired image");
  }

  if (dep->ActualState == "running" && dep->ActualImage && *dep->ActualImage == dep->DesiredImage) {
    if (!dbmgr_) return Fail("check image digest: tenant database manager not configured");
    TenantDB tdb = dbmgr_->DescribeDatabase(t.ID, t.Slug);
    std::string key = OpenAIKeyFor(ctx, t);
    auto spec = SpecForTenant(ctx, dep->DesiredImage, key, t, tdb);
    if (!spec) return Wrap(spec.error(), "check image digest");
    auto on = node_->TenantOnImage(ctx, *spec);
    if (!on) return Wrap(on.error(), "check image digest");
    if (*on) {
      if (auto st = RefreshActiveEndpoint(ctx, t); !st) {
        return Wrap(st.error(), "refresh active endpoint");
      }
      return {};
    }
  }

  TenantPass pass;
  pass.t = t;
  pass.image = dep->DesiredImage;
  pass.sink = [this](const Context& c, const db::Tenant& tt, const std::string& actual,
                     const Error& err) { return RecordDeploymentError(c, tt, actual, err); };
  return RunTenantPlan(ctx, pass);
}

Status Reconciler::RefreshActiveEndpoint(const Context& ctx, const db::Tenant& tenant) {
  auto wl = q_.GetWorkloadByTenant(ctx, tenant.ID);
  if (!wl) {
    if (wl.error().Is(ErrorKind::kNoRows)) return {};
    return Fail(wl.error());
  }
  if (!wl->ActiveRevisionID) return {};
  auto obs = node_->ActiveObservation(ctx, tenant.ID, *wl->ActiveRevisionID);
  if (!obs) return Fail(obs.error());
  if (obs->Endpoint.empty()) return {};
  if (auto st = routes_->EnsureRoute(
          ctx, RouteSpec{tenant.ID, cfg_.HostForTenant(tenant), "hosted_internal", obs->Endpoint});
      !st) {
    return st;
  }
  return q_.UpdateWorkloadRevisionEndpoint(
      ctx,
      {*wl->ActiveRevisionID, obs->Endpoint, obs->ContainerID, obs->ContainerName, NowMillis()});
}

}  // namespace steerd::reconcile
