#include "reconcile/rollout.h"

#include "core/id.h"
#include "core/tenant_kind.h"
#include "core/tenant_state.h"
#include "reconcile/plan.h"

namespace steerd::reconcile {
namespace {

constexpr int32_t kRolloutPage = 100;

}  // namespace

// Every active tenant is considered, newest first, a page of 100 at a time,
// so a platform with many tenants never leaves its oldest ones behind.
Status Rollout::RolloutActiveTenants(const Context& ctx) {
  ErrorList errs;
  for (int32_t offset = 0;; offset += kRolloutPage) {
    auto page = p_.q.ListTenants(
        ctx, db::ListTenantsParams{std::string(kStateActive), offset, kRolloutPage});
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
Status Rollout::RollOne(const Context& ctx, const db::Tenant& t) {
  if (t.HostingKind == kHostingSelfHost) return {};
  if (t.Kind == kKindPreview && t.PreviewAbsentSince) return {};

  auto dep = rules_.EnsureDeployment(ctx, t);
  if (!dep) return Wrap(dep.error(), "ensure deployment");
  std::string target = rules_.TargetImage(t, *dep);
  if (target != dep->DesiredImage) {
    dep = p_.q.UpdateDeploymentDesired(
        ctx, db::UpdateDeploymentDesiredParams{t.ID, target, dep->ReleaseChannel, dep->RolloutRing,
                                               dep->DesiredState, NowMillis()});
    if (!dep) return Wrap(dep.error(), "update desired image");
  }

  if (dep->ActualState == "running" && dep->ActualImage && *dep->ActualImage == dep->DesiredImage) {
    if (!p_.dbmgr) return Fail("check image digest: tenant database manager not configured");
    TenantDB tdb = p_.dbmgr->DescribeDatabase(t.ID, t.Slug);
    std::string key = rules_.OpenAIKeyFor(ctx, t);
    auto spec = rules_.SpecForTenant(ctx, dep->DesiredImage, key, t, tdb);
    if (!spec) return Wrap(spec.error(), "check image digest");
    auto on = p_.node->TenantOnImage(ctx, *spec);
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
                     const Error& err) { return rules_.RecordDeploymentError(c, tt, actual, err); };
  return provisioner_.RunTenantPlan(ctx, pass);
}

Status Rollout::RefreshActiveEndpoint(const Context& ctx, const db::Tenant& tenant) {
  auto wl = p_.q.GetWorkloadByTenant(ctx, tenant.ID);
  if (!wl) {
    if (wl.error().Is(ErrorKind::kNoRows)) return {};
    return Fail(wl.error());
  }
  if (!wl->ActiveRevisionID) return {};
  auto obs = p_.node->ActiveObservation(ctx, tenant.ID, *wl->ActiveRevisionID);
  if (!obs) return Fail(obs.error());
  if (obs->Endpoint.empty()) return {};
  if (auto st = p_.routes->EnsureRoute(ctx, RouteSpec{tenant.ID, p_.cfg.HostForTenant(tenant),
                                                      "hosted_internal", obs->Endpoint});
      !st) {
    return st;
  }
  return p_.q.UpdateWorkloadRevisionEndpoint(
      ctx,
      {*wl->ActiveRevisionID, obs->Endpoint, obs->ContainerID, obs->ContainerName, NowMillis()});
}

}  // namespace steerd::reconcile
