#include "reconcile/rollout.h"

#include <optional>
#include <unordered_map>

#include "core/id.h"
#include "core/tenant_kind.h"
#include "reconcile/held.h"
#include "reconcile/plan.h"

namespace steerd::reconcile {
// Every active tenant is considered, newest first. Their rows come from a few
// set-wise reads, so a pass over many tenants costs the same number of round
// trips as one over a few; only tenants that need a change are written.
Status Rollout::RolloutActiveTenants(const Context& ctx) {
  auto read = ReadRolloutRows(ctx, p_.q);
  if (!read) return Wrap(read.error(), "list active tenants");
  const std::vector<db::Tenant>& tenants = read->tenants;
  KnownRows& known = read->known;
  rules_.ReadOpenAIKeys(ctx, tenants, known);

  ErrorList errs;
  auto deployments = TargetDeployments(ctx, tenants, known, errs);
  EndpointWrites writes;
  for (size_t i = 0; i < tenants.size(); ++i) {
    if (!deployments[i]) continue;
    const db::Tenant& t = tenants[i];
    if (auto st = RollOne(ctx, t, *deployments[i], &known, writes); !st) {
      errs.Add(st.error().Wrap(TenantLabel(t)));
    }
  }
  if (!writes.tenants.empty()) {
    writes.rows.UpdatedAt = NowMillis();
    if (auto st = p_.q.workloads.UpdateWorkloadRevisionEndpoints(ctx, writes.rows); !st) {
      for (const db::Tenant* t : writes.tenants) {
        errs.Add(st.error().Wrap("refresh active endpoint").Wrap(TenantLabel(*t)));
      }
    }
  }
  return errs.Result();
}

// The deployment of each tenant the rollout considers, its desired image
// moved to the tenant's target; the images that move are written in one
// statement. A skipped tenant, and one whose deployment failed (its failure
// is added), has none.
std::vector<std::optional<db::TenantDeployment>> Rollout::TargetDeployments(
    const Context& ctx, const std::vector<db::Tenant>& tenants, KnownRows& known, ErrorList& errs) {
  std::vector<std::optional<db::TenantDeployment>> deps(tenants.size());
  db::UpdateDeploymentDesiredImagesParams moved;
  std::vector<size_t> moved_at;
  for (size_t i = 0; i < tenants.size(); ++i) {
    const db::Tenant& t = tenants[i];
    if (ParseHostingKind(t.HostingKind) == HostingKind::kSelfHost) continue;
    if (ParseTenantKind(t.Kind) == TenantKind::kPreview && t.PreviewAbsentSince) continue;
    // Each tenant's own row is taken, not copied: nothing reads it after this.
    db::TenantDeployment* read = known.deployments.Find(t.ID);
    std::optional<db::TenantDeployment> dep;
    if (read) {
      dep = std::move(*read);
    } else if (auto st = WhileHeld(p_, ctx, t,
                                   [&](const StillHeld&) -> Status {
                                     auto made = rules_.EnsureDeployment(ctx, t);
                                     if (!made) return Fail(made.error());
                                     dep = std::move(*made);
                                     return {};
                                   });
               !st) {
      errs.Add(st.error().Wrap("ensure deployment").Wrap(TenantLabel(t)));
      continue;
    }
    if (!dep) continue;  // gone or moved on since it was read
    std::string target = rules_.TargetImage(t, *dep);
    if (target != dep->DesiredImage) {
      moved.TenantIDs.push_back(t.ID);
      moved.DesiredImages.push_back(std::move(target));
      moved_at.push_back(i);
    }
    deps[i] = std::move(*dep);
  }
  if (moved_at.empty()) return deps;

  moved.UpdatedAt = NowMillis();
  auto written = p_.q.deployments.UpdateDeploymentDesiredImages(ctx, moved);
  std::unordered_map<std::string, db::TenantDeployment> rows;
  if (written) {
    for (auto& row : *written) rows.emplace(row.TenantID, std::move(row));
  }
  for (size_t i : moved_at) {
    const db::Tenant& t = tenants[i];
    if (auto it = rows.find(t.ID); it != rows.end()) {
      deps[i] = std::move(it->second);
      continue;
    }
    // A deployment removed since it was read is missing, as from a single
    // row's update.
    Error err = written ? Error::Of(ErrorKind::kNoRows) : written.error();
    errs.Add(err.Wrap("update desired image").Wrap(TenantLabel(t)));
    deps[i].reset();
  }
  return deps;
}

// One tenant of the rollout, with its deployment; failures carry their step,
// the caller adds the tenant.
Status Rollout::RollOne(const Context& ctx, const db::Tenant& t, const db::TenantDeployment& dep,
                        const KnownRows* known, EndpointWrites& writes) {
  // Started again by the standby step later in the pass, at the image just
  // targeted: one part starts every tenant its last stop left stopped.
  if (dep.ActualState == db::kDeploymentStopped) return {};
  if (dep.ActualState == "running" && dep.ActualImage && *dep.ActualImage == dep.DesiredImage) {
    if (!p_.dbmgr) return Fail("check image digest: tenant database manager not configured");
    TenantDB tdb = p_.dbmgr->DescribeDatabase(t.ID, t.Slug);
    std::string key = rules_.OpenAIKeyFor(ctx, t, known);
    auto spec = rules_.SpecForTenant(ctx, dep.DesiredImage, key, t, tdb, known);
    if (!spec) return Wrap(spec.error(), "check image digest");
    auto on = p_.node->TenantOnImage(ctx, *spec);
    if (!on) return Wrap(on.error(), "check image digest");
    if (*on) {
      if (auto st = RefreshEndpoint(ctx, t, known, &writes); !st) {
        return Wrap(st.error(), "refresh active endpoint");
      }
      return {};
    }
  }

  return StartGeneration(ctx, t, dep);
}

Status Rollout::StartGeneration(const Context& ctx, const db::Tenant& t,
                                const db::TenantDeployment& dep) {
  // A tenant whose workloads were recorded stopped stays so when its start
  // fails: off the edge, rather than routed to the generation that was
  // stopped, and started again by the next pass.
  const std::string failed_state(dep.ActualState == db::kDeploymentStopped ? db::kDeploymentStopped
                                                                           : "error");
  return WhileHeld(p_, ctx, t, [&](const StillHeld& held) {
    TenantPass pass;
    pass.t = t;
    pass.still_held = held;
    pass.image = dep.DesiredImage;
    pass.sink = [this, &failed_state](const Context& c, const db::Tenant& tt,
                                      const std::string& actual, const Error& err) {
      return rules_.RecordDeploymentError(c, tt, actual, err, failed_state);
    };
    return provisioner_.RunTenantPlan(ctx, pass);
  });
}

Status Rollout::RefreshActiveEndpoint(const Context& ctx, const db::Tenant& tenant) {
  return RefreshEndpoint(ctx, tenant, nullptr, nullptr);
}

Status Rollout::RefreshEndpoint(const Context& ctx, const db::Tenant& tenant,
                                const KnownRows* known, EndpointWrites* writes) {
  // The known workload also carries its active revision's columns.
  const db::ListWorkloadActiveRevisionsRow* seen = nullptr;
  std::string revision;
  if (known && known->Covers(tenant.ID)) {
    seen = known->workloads.Find(tenant.ID);
    if (seen == nullptr || !seen->ActiveRevisionID) return {};
    revision = *seen->ActiveRevisionID;
  } else {
    auto wl = p_.q.workloads.GetWorkloadByTenant(ctx, tenant.ID);
    if (!wl) {
      if (wl.error().Is(ErrorKind::kNoRows)) return {};
      return Fail(wl.error());
    }
    if (!wl->ActiveRevisionID) return {};
    revision = *wl->ActiveRevisionID;
  }
  auto obs = p_.node->ActiveObservation(ctx, tenant.ID, revision);
  if (!obs) return Fail(obs.error());
  if (obs->Endpoint.empty()) return {};
  RouteSpec route{tenant.ID, p_.cfg.HostForTenant(tenant), "hosted_internal", obs->Endpoint};
  if (!known || !known->RouteListed(route)) {
    bool stands = false;
    auto st = WhileHeld(p_, ctx, tenant, [&](const StillHeld&) {
      stands = true;
      return p_.routes->EnsureRoute(ctx, route);
    });
    if (!st) return st;
    if (!stands) return {};
  }
  if (seen && seen->Endpoint == obs->Endpoint && seen->ContainerID == obs->ContainerID &&
      seen->ContainerName == obs->ContainerName) {
    return {};
  }
  if (!writes) {
    return p_.q.workloads.UpdateWorkloadRevisionEndpoint(
        ctx, {revision, obs->Endpoint, obs->ContainerID, obs->ContainerName, NowMillis()});
  }
  writes->tenants.push_back(&tenant);
  writes->rows.IDs.push_back(revision);
  writes->rows.Endpoints.push_back(obs->Endpoint);
  writes->rows.ContainerIDs.push_back(obs->ContainerID);
  writes->rows.ContainerNames.push_back(obs->ContainerName);
  return {};
}

}  // namespace steerd::reconcile
