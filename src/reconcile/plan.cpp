#include "reconcile/plan.h"

#include <filesystem>
#include <system_error>

#include "core/id.h"
#include "core/tenant_state.h"
#include "reconcile/reconciler.h"

namespace steerd::reconcile {
namespace {

bool ProvisioningOnly(const TenantPass& p) { return p.provision; }
bool Always(const TenantPass&) { return true; }
bool Kind(const TenantPass& p, std::string_view kind) { return p.t.Kind == kind; }

}  // namespace

std::string TenantPass::ResetReason() const {
  if (!provision) return {};
  if (Promotes()) return "import_promote";
  if (reseed && t.Kind == "snapshot") return "trial_reset";
  if (reseed) return "reseed_requested";
  if (t.Ephemeral == 1 && t.Kind == "preview") return "ephemeral_preview_push";
  return {};
}

bool TenantPass::Seeds() const {
  return provision && t.Kind != "snapshot" && !Promotes() && (t.SeedOnBoot == 1 || reseed);
}

int64_t TenantPass::Stamp() {
  if (now == 0) now = NowMillis();
  return now;
}

void TenantPass::DropRestore() {
  if (!spool.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(spool, ec);
  }
  archive.clear();
  spool.clear();
}

std::vector<TenantStep> TenantPlan(Reconciler& r) {
  std::vector<TenantStep> plan;
  plan.reserve(32);
  // 0
  plan.push_back({"", nullptr, [&r](const Context&, TenantPass&) -> Status {
                    if (!r.HasTenantDB()) return Fail("tenant database manager not configured");
                    return {};
                  }});
  // 1
  plan.push_back({"consume reseed request",
                  [](const TenantPass& p) { return p.provision && p.reseed; },
                  [&r](const Context& ctx, TenantPass& p) -> Status {
                    auto t = r.queries().ClearTenantReseed(ctx, {p.t.ID, NowMillis()});
                    if (!t) return Fail(t.error());
                    return {};
                  }});
  // 2
  plan.push_back(
      {"check the tenant may be overwritten", [](const TenantPass& p) { return p.Promotes(); },
       [&r](const Context& ctx, TenantPass& p) { return r.CheckPromotable(ctx, p); }, Always});
  // 3
  plan.push_back(
      {"check the workload can be seeded", [](const TenantPass& p) { return p.Seeds(); },
       [&r](const Context& ctx, TenantPass& p) -> Status {
         auto auth = r.AuthRuntime(ctx, r.config().HostForTenant(p.t), p.t);
         if (!auth) return Fail(auth.error());
         if (auth->first != "off") {
           return Fail(fmt::format(
               "tenant runs auth={}, which the seeder cannot authenticate against; refusing "
               "before the database is touched",
               auth->first));
         }
         return {};
       }});
  // 4
  plan.push_back(
      {"pre-import backup",
       [&r](const TenantPass& p) {
         return p.Promotes() || (p.ResetsDatabase() && !Kind(p, "preview") &&
                                 !Kind(p, "snapshot") && r.HasBackups());
       },
       [&r](const Context& ctx, TenantPass& p) { return r.backups().PreImportBackup(ctx, p.t.ID); },
       [](const TenantPass& p) { return p.Promotes(); }});
  // 5
  plan.push_back({"keep the tenant's own import record",
                  [](const TenantPass& p) { return p.Promotes(); },
                  [&r](const Context& ctx, TenantPass& p) -> Status {
                    auto rec = r.tenant_db().CaptureImportRecord(ctx, p.t.ID, p.t.Slug);
                    if (!rec) return Fail(rec.error());
                    p.record = std::move(*rec);
                    return {};
                  },
                  Always});
  // 6
  plan.push_back(
      {"archive the trial that is being promoted", [](const TenantPass& p) { return p.Promotes(); },
       [&r](const Context& ctx, TenantPass& p) { return r.ArchivePromotedTrial(ctx, p); }, Always});
  // 7
  plan.push_back({"ensure database", nullptr, [&r](const Context& ctx, TenantPass& p) -> Status {
                    Result<TenantDB> tdb;
                    if (std::string reason = p.ResetReason(); !reason.empty()) {
                      p.wiped = true;
                      r.Logf("reconcile: tenant {} ({}): resetting database, reason={}", p.t.Slug,
                             p.t.ID, reason);
                      tdb = r.tenant_db().ResetDatabase(ctx, p.t.ID, p.t.Slug);
                    } else {
                      tdb = r.tenant_db().EnsureDatabase(ctx, p.t.ID, p.t.Slug);
                    }
                    if (!tdb) return Fail(tdb.error());
                    p.tdb = std::move(*tdb);
                    return {};
                  }});
  // 8
  plan.push_back(
      {"clear trial storage",
       [](const TenantPass& p) { return p.ResetsDatabase() && Kind(p, "snapshot"); },
       [&r](const Context& ctx, TenantPass& p) { return r.DropSnapshotBlobs(ctx, p.t); }});
  // 9
  plan.push_back({"ensure storage", nullptr, [&r](const Context& ctx, TenantPass& p) -> Status {
                    auto st = r.EnsureStorage(ctx, p.t, p.tdb);
                    if (!st) return Fail(st.error());
                    return {};
                  }});
  // 10
  plan.push_back({"restore snapshot",
                  [](const TenantPass& p) { return p.provision && Kind(p, "snapshot"); },
                  [&r](const Context& ctx, TenantPass& p) { return r.RestoreSnapshot(ctx, p); }});
  // 11
  plan.push_back({"load the promoted trial into the tenant",
                  [](const TenantPass& p) { return p.Promotes(); },
                  [&r](const Context& ctx, TenantPass& p) { return r.LoadPromotedTrial(ctx, p); }});
  // 12
  plan.push_back(
      {"ensure deployment", ProvisioningOnly, [&r](const Context& ctx, TenantPass& p) -> Status {
         auto dep = r.EnsureDeployment(ctx, p.t);
         if (!dep) return Fail(dep.error());
         p.image = r.TargetImage(p.t, *dep);
         return {};
       }});
  // 13
  plan.push_back({"", nullptr, [&r](const Context& ctx, TenantPass& p) -> Status {
                    std::string key = r.EnsureOpenAIKey(ctx, p.t);
                    auto spec = r.SpecForTenant(ctx, p.image, key, p.t, p.tdb);
                    if (!spec) return Fail(spec.error());
                    p.spec = std::move(*spec);
                    return {};
                  }});
  // 14
  plan.push_back({"start tenant", nullptr, [&r](const Context& ctx, TenantPass& p) -> Status {
                    auto actual = r.node().StartTenant(ctx, p.spec);
                    if (!actual) return Fail(actual.error());
                    p.actual = std::move(*actual);
                    return {};
                  }});
  // 15
  plan.push_back({"wait ready", nullptr, [&r](const Context& ctx, TenantPass& p) {
                    return r.node().WaitReady(ctx, p.t.Slug);
                  }});
  // 16
  plan.push_back(
      {"seed", [](const TenantPass& p) { return p.Seeds(); },
       [&r](const Context& ctx, TenantPass& p) { return r.node().Seed(ctx, p.t.Slug); }});
  // 17
  plan.push_back(
      {"resolve candidate endpoint", nullptr, [&r](const Context& ctx, TenantPass& p) -> Status {
         p.upstream = r.config().HostedUpstreamFor(p.t.Slug);
         auto ep = r.node().Endpoint(ctx, p.t.ID, p.t.Slug);
         if (!ep) return Fail(ep.error());
         p.endpoint = std::move(*ep);
         if (!p.endpoint.empty()) p.upstream = p.endpoint;
         return {};
       }});
  // 18
  plan.push_back({"observe candidate", [](const TenantPass& p) { return !p.endpoint.empty(); },
                  [&r](const Context& ctx, TenantPass& p) -> Status {
                    auto obs = r.node().Observation(ctx, p.t.ID, p.t.Slug);
                    if (!obs) return Fail(obs.error());
                    p.observation = std::move(*obs);
                    return {};
                  }});
  // 19
  plan.push_back({"record candidate revision",
                  [](const TenantPass& p) { return !p.endpoint.empty(); },
                  [&r](const Context& ctx, TenantPass& p) {
                    return r.RecordReadyRevision(ctx, p.actual, p.t, p.observation);
                  }});
  // 20
  // The promoted trial's data reaches the tenant through its running
  // daemon; only then is the tenant's own import record laid over it.
  plan.push_back(
      {"hand the promoted trial's archive to the tenant",
       [](const TenantPass& p) { return p.Promotes(); },
       [&r](const Context& ctx, TenantPass& p) { return r.HandPromotedTrialOver(ctx, p); }});
  // 21
  plan.push_back({"put the tenant's own import record back",
                  [](const TenantPass& p) { return p.Promotes(); },
                  [&r](const Context& ctx, TenantPass& p) -> Status {
                    auto st = r.tenant_db().RestoreImportRecord(ctx, p.t.ID, p.t.Slug, p.record);
                    if (!st) return r.AbandonPromote(ctx, p, st.error());
                    return {};
                  }});
  // 22
  plan.push_back({"consume promote request", [](const TenantPass& p) { return p.Promotes(); },
                  [&r](const Context& ctx, TenantPass& p) {
                    return r.queries().ClearSnapshotPromote(ctx, p.promote.ID);
                  }});
  // 23
  plan.push_back({"retire the promoted trial", [](const TenantPass& p) { return p.Promotes(); },
                  [&r](const Context& ctx, TenantPass& p) { return r.RetireTrial(ctx, p.promote); },
                  Always});
  // 24
  plan.push_back({"ensure route", nullptr, [&r](const Context& ctx, TenantPass& p) {
                    return r.route_ensurer().EnsureRoute(
                        ctx, RouteSpec{p.t.ID, p.spec.Host, "hosted_internal", p.upstream});
                  }});
  // 25
  plan.push_back(
      {"wait for the edge to serve the copy",
       [&r](const TenantPass& p) { return p.provision && Kind(p, "snapshot") && r.HasEdge(); },
       [&r](const Context& ctx, TenantPass& p) -> Status {
         if (auto st = r.edge().Sync(ctx); !st) return st;
         return r.edge().AwaitRoute(ctx, p.spec.Host);
       }});
  // 26
  plan.push_back({"ensure mail",
                  [](const TenantPass& p) {
                    return p.provision && !Kind(p, "preview") && !Kind(p, "snapshot");
                  },
                  [&r](const Context& ctx, TenantPass& p) {
                    return r.mail_ensurer().EnsureAddress(ctx, p.t.ID, p.t.Slug);
                  }});
  // 27
  plan.push_back(
      {"record schema status", ProvisioningOnly, [&r](const Context& ctx, TenantPass& p) {
         return r.queries().UpdateStorageSchema(ctx, {p.t.ID, 0, "ready", p.Stamp()});
       }});
  // 28
  plan.push_back(
      {"record deployment running", nullptr, [&r](const Context& ctx, TenantPass& p) -> Status {
         std::optional<std::string> actual;
         if (!p.actual.empty()) actual = p.actual;
         auto dep = r.queries().UpdateDeploymentActual(
             ctx, {p.t.ID, actual, "running", std::nullopt, p.Stamp()});
         if (!dep) return Fail(dep.error());
         return {};
       }});
  // 29
  plan.push_back({"transition to active", ProvisioningOnly, [](const Context&, TenantPass&) {
                    return CheckTransition(TenantState(kStateProvisioning),
                                           TenantState(kStateActive));
                  }});
  // 30
  plan.push_back(
      {"set tenant active", ProvisioningOnly, [&r](const Context& ctx, TenantPass& p) -> Status {
         auto t =
             r.queries().UpdateTenantState(ctx, {p.t.ID, std::string(kStateActive), p.Stamp()});
         if (!t) return Fail(t.error());
         return {};
       }});
  // 31
  plan.push_back(
      {"hand the archive to the copy",
       [](const TenantPass& p) { return !p.archive.empty() && Kind(p, "snapshot"); },
       [&r](const Context& ctx, TenantPass& p) { return r.LoadSnapshotArchive(ctx, p); }});
  return plan;
}

Status Reconciler::RunTenantPlan(const Context& ctx, TenantPass& pass) {
  auto plan = TenantPlan(*this);
  RestoreGuard cleanup{pass};
  for (size_t i = 0; i < plan.size(); ++i) {
    const TenantStep& step = plan[i];
    if (step.when && !step.when(pass)) continue;
    pass.ran.push_back(static_cast<int>(i));
    pass.failure_transient = false;
    Status st = step.run(ctx, pass);
    if (st) continue;
    Error err = step.name.empty() ? st.error() : st.error().Wrap(step.name);
    if (pass.failure_transient || (step.transient && step.transient(pass))) {
      return RecordDeploymentError(ctx, pass.t, pass.actual, err);
    }
    return pass.sink(ctx, pass.t, pass.actual, err);
  }
  return {};
}

}  // namespace steerd::reconcile
