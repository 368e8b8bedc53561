// Which workload a tenant's admin endpoint is called at: only the one it
// runs. A tenant not to run has its units stopped, or about to be, and one
// whose deployment a pass recorded stopped waits to be started again; either
// way its last endpoint is a loopback port any other process may take by
// now, which must neither be handed the tenant's service token nor have its
// answer kept as the tenant's backup or erasure ledger.

#include "backup/running.h"

#include <fmt/format.h>

#include "backup/service.h"
#include "core/tenant_state.h"
#include "core/text.h"

namespace steerd::backup {

Result<std::string> WhyNotRunning(const Context& ctx, db::Queries& q, const db::Tenant& t,
                                  bool active_only) {
  if (NotToRun(t.State)) {
    return fmt::format("tenant {} is {}, so its workloads are stopped", t.Slug, t.State);
  }
  if (active_only && t.State != kStateActive) {
    return fmt::format("tenant {} is {}, not active", t.Slug, t.State);
  }
  auto dep = q.deployments.GetDeploymentByTenant(ctx, t.ID);
  if (!dep) {
    if (dep.error().Is(ErrorKind::kNoRows)) return std::string();
    return Wrap(dep.error(), "load deployment");
  }
  if (dep->ActualState == db::kDeploymentStopped) {
    return fmt::format(
        "tenant {}'s workloads are recorded stopped until a reconcile pass starts them again",
        t.Slug);
  }
  return std::string();
}

Status Service::CheckRunning(const Context& ctx, const db::Tenant& t, bool active_only) {
  auto why = WhyNotRunning(ctx, store_, t, active_only);
  if (!why) return std::unexpected(why.error());
  if (!why->empty()) return Fail(ErrTenantNotRunning().Append(*why));
  return {};
}

Result<Service::AdminCall> Service::CallRunning(const Context& ctx, const std::string& tenant_id,
                                                std::string_view purpose) {
  auto key = keys_->AccessSigningKey(ctx, tenant_id);
  if (!key) return std::unexpected(key.error());
  AdminCall call;
  auto tok = MintServiceToken(*key, purpose, std::chrono::system_clock::now());
  if (!tok) return std::unexpected(tok.error());
  call.token = std::move(*tok);
  // Read last, right before the call goes out: a tenant stopped since the
  // backup was asked for is not called.
  auto t = store_.tenants.GetTenant(ctx, tenant_id);
  if (!t) return Wrap(t.error(), "load tenant");
  if (auto s = CheckRunning(ctx, *t, false); !s) return std::unexpected(s.error());
  auto wl = store_.workloads.GetWorkloadByTenant(ctx, tenant_id);
  if (!wl) return Wrap(wl.error(), "load workload");
  if (!wl->ActiveRevisionID || wl->ActiveRevisionID->empty()) {
    return Fail("tenant workload has no active revision to back up");
  }
  auto rev = store_.workloads.GetWorkloadRevision(ctx, *wl->ActiveRevisionID);
  if (!rev) return Wrap(rev.error(), "load active revision");
  call.endpoint = TrimSpace(rev->Endpoint);
  if (call.endpoint.empty()) return Fail("active revision has no endpoint");
  call.revision = std::move(*rev);
  return call;
}

}  // namespace steerd::backup
