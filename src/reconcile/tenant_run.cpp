#include "core/id.h"
#include "core/tenant_state.h"
#include "core/text.h"
#include "reconcile/plan.h"
#include "reconcile/reconciler.h"
#include "reconcile/redact.h"

namespace steerd::reconcile {
namespace {

constexpr int kSelfHostedPort = 8080;

std::optional<std::string> Optional(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

Status Reconciler::ReconcileTenant(const Context& ctx, const db::Tenant& tenant) {
  if (tenant.HostingKind == "self_host") return ReconcileSelfHosted(ctx, tenant);
  auto pass = ProvisioningPass(ctx, tenant);
  if (!pass) return Fail(pass.error());
  return RunTenantPlan(ctx, *pass);
}

Result<TenantPass> Reconciler::ProvisioningPass(const Context& ctx, const db::Tenant& tenant) {
  auto trial = PromotingTrial(ctx, tenant);
  if (!trial) return Fail(trial.error());
  TenantPass pass;
  pass.t = tenant;
  pass.provision = true;
  pass.reseed = tenant.ReseedRequestedAt.has_value();
  pass.promote = std::move(*trial);
  pass.sink = [this](const Context& c, const db::Tenant& t, const std::string& actual,
                     const Error& err) { return FailTenant(c, t, actual, err); };
  return pass;
}

Status Reconciler::ReconcileSelfHosted(const Context& ctx, const db::Tenant& tenant) {
  if (!tenant.TunnelIp) {
    return FailTenant(ctx, tenant, "", Error("self-hosted tenant holds no tunnel address"));
  }
  std::string host = cfg_.HostForTenant(tenant);
  const std::string& ip = *tenant.TunnelIp;
  std::string target = ip.find(':') != std::string::npos
                           ? fmt::format("[{}]:{}", ip, kSelfHostedPort)
                           : fmt::format("{}:{}", ip, kSelfHostedPort);
  if (auto st = routes_->EnsureRoute(ctx, RouteSpec{tenant.ID, host, "wireguard", target}); !st) {
    return FailTenant(ctx, tenant, "", st.error().Wrap("ensure route"));
  }
  if (auto st = mail_->EnsureAddress(ctx, tenant.ID, tenant.Slug); !st) {
    return FailTenant(ctx, tenant, "", st.error().Wrap("ensure mail"));
  }
  auto t = q_.UpdateTenantState(ctx, {tenant.ID, std::string(kStateActive), NowMillis()});
  if (!t) return Fail(t.error());
  return {};
}

Status Reconciler::FailTenant(const Context& ctx, const db::Tenant& tenant,
                              const std::string& actual, const Error& err) {
  int64_t now = NowMillis();
  std::vector<Error> all{err};
  auto dep = q_.UpdateDeploymentActual(
      ctx, {tenant.ID, Optional(actual), "error", ShownFailure(err), now});
  if (!dep) all.push_back(dep.error().Wrap("record deployment error"));
  if (auto ok = CheckTransition(TenantState(tenant.State), TenantState(kStateFailed)); !ok) {
    all.push_back(ok.error().Wrap("transition to failed"));
  } else if (auto t = q_.UpdateTenantState(ctx, {tenant.ID, std::string(kStateFailed), now}); !t) {
    all.push_back(t.error().Wrap("set tenant failed"));
  }
  return Fail(Error::Join(std::move(all)));
}

Status Reconciler::RecordDeploymentError(const Context& ctx, const db::Tenant& tenant,
                                         const std::string& actual, const Error& err) {
  auto dep = q_.UpdateDeploymentActual(
      ctx, {tenant.ID, Optional(actual), "error", ShownFailure(err), NowMillis()});
  if (!dep) return Fail(Error::Join({err, dep.error().Wrap("record deployment error")}));
  return Fail(err);
}

Result<db::TenantStorage> Reconciler::EnsureStorage(const Context& ctx, const db::Tenant& tenant,
                                                    const TenantDB& tdb) {
  auto row = q_.GetStorageByTenant(ctx, tenant.ID);
  if (row) return row;
  if (!row.error().Is(ErrorKind::kNoRows)) return row;
  int64_t now = NowMillis();
  return q_.CreateStorage(
      ctx, db::CreateStorageParams{NewID(), tenant.ID, tdb.Cluster, tdb.DBName, tdb.AppDSN,
                                   cfg_.BlobRefFor(tenant.Slug), "daily", 0, "pending",
                                   std::nullopt, now, now});
}

Result<db::TenantDeployment> Reconciler::EnsureDeployment(const Context& ctx,
                                                          const db::Tenant& tenant) {
  auto row = q_.GetDeploymentByTenant(ctx, tenant.ID);
  if (row) return row;
  if (!row.error().Is(ErrorKind::kNoRows)) return row;
  int64_t now = NowMillis();
  return q_.CreateDeployment(
      ctx, db::CreateDeploymentParams{NewID(), tenant.ID, cfg_.DefaultImage, std::nullopt,
                                      cfg_.ReleaseChannel, cfg_.RolloutRing, "running", "unknown",
                                      std::nullopt, now, now});
}

std::string Reconciler::TargetImage(const db::Tenant& tenant,
                                    const db::TenantDeployment& dep) const {
  if (dep.ImagePin) {
    std::string_view pin = TrimSpace(*dep.ImagePin);
    if (!pin.empty()) return std::string(pin);
  }
  if (tenant.Kind == "preview" || tenant.Kind == "snapshot") return dep.DesiredImage;
  return cfg_.DefaultImage;
}

}  // namespace steerd::reconcile
