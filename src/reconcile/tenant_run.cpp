/*
 * Brings a provisioning tenant up by one of two paths, chosen by its hosting kind. A self-hosted
 * tenant needs only a route to its tunnel address and a mail address before it is moved to active;
 * any other gets a TenantPass that RunTenantPlan carries out. Failures of the steps go through a
 * sink that ends in FailTenant, while a lost hold is returned as it is on the self-hosted path.
 */
#include "core/host_port.h"
#include "core/id.h"
#include "core/tenant_kind.h"
#include "core/tenant_state.h"
#include "core/text.h"
#include "reconcile/moves.h"
#include "reconcile/plan.h"
#include "reconcile/provisioner.h"

namespace steerd::reconcile {
namespace {

constexpr int kSelfHostedPort = 8080;

}  // namespace

Status Provisioner::ReconcileTenant(const Context& ctx, const db::Tenant& tenant,
                                    const StillHeld& still_held) {
  if (ParseHostingKind(tenant.HostingKind) == HostingKind::kSelfHost)
    return ReconcileSelfHosted(ctx, tenant, still_held);
  auto pass = ProvisioningPass(ctx, tenant);
  // Returned without the failure sink, so the tenant stays provisioning and is listed again by a
  // later pass.
  if (!pass) return Fail(pass.error());
  pass->still_held = still_held;
  return RunTenantPlan(ctx, *pass);
}

Result<TenantPass> Provisioner::ProvisioningPass(const Context& ctx, const db::Tenant& tenant) {
  auto trial = copies_.PromotingTrial(ctx, tenant);
  if (!trial) return Fail(trial.error());
  TenantPass pass;
  pass.t = tenant;
  pass.provision = true;
  pass.reseed = tenant.ReseedRequestedAt.has_value();
  pass.promote = std::move(*trial);
  pass.sink = [this](const Context& c, const db::Tenant& t, const std::string& actual,
                     const Error& err) { return rules_.FailTenant(c, t, actual, err); };
  return pass;
}

Status Provisioner::ReconcileSelfHosted(const Context& ctx, const db::Tenant& tenant,
                                        const StillHeld& still_held) {
  auto failed = [this](const Context& c, const db::Tenant& t, const std::string& actual,
                       const Error& err) { return rules_.FailTenant(c, t, actual, err); };
  if (auto st = ReachSelfHosted(ctx, tenant, still_held, failed); !st) return st;
  // Asked once more because the route and mail steps may have taken long; an empty still_held
  // means there is nothing to ask.
  if (still_held) {
    if (auto st = still_held(); !st) return st;
  }
  db::Tenant read = tenant;
  auto moved = MoveHeldTenant(p_, ctx, read, kStateActive, MoveRule::kDirect, NowMillis());
  // Only an error fails the run. A false result, for a tenant moved by someone else meanwhile,
  // counts as done.
  if (!moved) return Fail(moved.error());
  return {};
}

// The caller picks the sink, and with it what a failure does to the tenant. A hold lost before
// either step bypasses the sink, so that the tenant is not marked failed by a run that no longer
// holds it.
Status Provisioner::ReachSelfHosted(const Context& ctx, const db::Tenant& tenant,
                                    const StillHeld& still_held, const FailureSink& failed) {
  auto held = [&]() -> Status { return still_held ? still_held() : Status(); };
  if (!tenant.TunnelIp) {
    return failed(ctx, tenant, "", Error("self-hosted tenant holds no tunnel address"));
  }
  std::string host = p_.cfg.HostForTenant(tenant);
  const std::string& ip = *tenant.TunnelIp;
  std::string target = JoinHostPort(ip, kSelfHostedPort);
  if (auto st = held(); !st) return st;
  if (auto st = p_.routes->EnsureRoute(ctx, RouteSpec{tenant.ID, host, "wireguard", target}); !st) {
    return failed(ctx, tenant, "", st.error().Wrap("ensure route"));
  }
  if (auto st = held(); !st) return st;
  if (auto st = p_.mail->EnsureAddress(ctx, tenant.ID, tenant.Slug); !st) {
    return failed(ctx, tenant, "", st.error().Wrap("ensure mail"));
  }
  return {};
}

}  // namespace steerd::reconcile
