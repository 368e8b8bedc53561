/*
 * Brings one tenant to a running, routed state by walking a fixed table of steps. Each step is a
 * small function that reads and fills the shared TenantPass: the database step supplies tdb, the
 * spec step turns image and tdb into spec, the start step yields actual, and the endpoint step
 * yields the upstream that the route needs. The table's order is therefore part of the logic, and
 * moving a row can leave a later step with an empty field. RunTenantPlan tests a step's condition
 * just before running it, so earlier results decide later steps. The first failure ends the run.
 */
#include "reconcile/plan.h"

#include <filesystem>
#include <system_error>

#include "core/id.h"
#include "core/tenant_kind.h"
#include "core/tenant_state.h"
#include "core/text.h"
#include "reconcile/moves.h"
#include "reconcile/provisioner.h"

namespace steerd::reconcile {
namespace {

// ---- when a step runs ----

bool Provisioning(const Parts&, const TenantPass& p) { return p.provision; }
// A reseed flag alone does nothing during a rollout, where provision is false.
bool Reseeding(const Parts&, const TenantPass& p) { return p.provision && p.reseed; }
bool Promoting(const Parts&, const TenantPass& p) { return p.Promotes(); }
bool Seeding(const Parts&, const TenantPass& p) { return p.Seeds(); }
// Filled by ResolveCandidateEndpoint, so this is meaningful only for steps after it. With an empty
// endpoint the run goes on without observing or recording a revision.
bool HasEndpoint(const Parts&, const TenantPass& p) { return !p.endpoint.empty(); }
// Only a copy is handed its archive at the end; a promote hands the trial's
// over before the import record is put back.
bool CopyHoldsArchive(const Parts&, const TenantPass& p) {
  // SetTenantActive sets left when the tenant was moved meanwhile; the archive is then not handed
  // over.
  return !p.archive.empty() && ParseTenantKind(p.t.Kind) == TenantKind::kSnapshot && !p.left;
}
bool ProvisioningCopy(const Parts&, const TenantPass& p) {
  return p.provision && ParseTenantKind(p.t.Kind) == TenantKind::kSnapshot;
}
// A copy's first provisioning does not reset its database, so its storage is cleared only when a
// reset was asked for.
bool ResettingCopy(const Parts&, const TenantPass& p) {
  return p.ResetsDatabase() && ParseTenantKind(p.t.Kind) == TenantKind::kSnapshot;
}
// Previews and copies are reset without a backup. For another tenant's reseed the step depends on
// a backup runner being configured: without one the plan skips it and goes on to the reset.
bool BacksUpBeforeReset(const Parts& parts, const TenantPass& p) {
  return p.Promotes() ||
         (p.ResetsDatabase() && ParseTenantKind(p.t.Kind) != TenantKind::kPreview &&
          ParseTenantKind(p.t.Kind) != TenantKind::kSnapshot && parts.backups != nullptr);
}
// AwaitEdge uses the edge without checking it, so this condition must keep the null test.
bool CopyBehindEdge(const Parts& parts, const TenantPass& p) {
  return ProvisioningCopy(parts, p) && parts.edge != nullptr;
}
bool GetsMail(const Parts&, const TenantPass& p) {
  return p.provision && ParseTenantKind(p.t.Kind) != TenantKind::kPreview &&
         ParseTenantKind(p.t.Kind) != TenantKind::kSnapshot;
}

// ---- whether a failure keeps the tenant's state ----

bool Always(const TenantPass&) { return true; }
// Makes the backup step's failure transient for a promote only: the tenant then keeps its state.
// When a plain reseed's backup fails, the failure goes to the sink.
bool WhilePromoting(const TenantPass& p) { return p.Promotes(); }

// ---- the steps ----

Status RequireTenantDB(const StepContext& s, TenantPass&) {
  // Runs first and unconditionally because later steps use dbmgr without a null check, in rollouts
  // too.
  if (s.p.dbmgr == nullptr) return Fail("tenant database manager not configured");
  return {};
}

// Clears only the stored request. The returned row is dropped and p.reseed stays set, so Seeds and
// ResetReason give the same answers for the rest of the run.
Status ConsumeReseedRequest(const StepContext& s, TenantPass& p) {
  auto t = s.p.q.tenants.ClearTenantReseed(s.ctx, {p.t.ID, NowMillis()});
  if (!t) return Fail(t.error());
  return {};
}

Status CheckPromotable(const StepContext& s, TenantPass& p) {
  return s.copies.CheckPromotable(s.ctx, p);
}

// Sits before the backup and the reset in the plan, so a tenant that cannot be seeded still has
// its old data when the run stops.
Status CheckSeedable(const StepContext& s, TenantPass& p) {
  auto auth = s.rules.AuthRuntime(s.ctx, s.p.cfg.HostForTenant(p.t), p.t);
  if (!auth) return Fail(auth.error());
  if (auth->first != "off") {
    return Fail(
        fmt::format("tenant runs auth={}, which the seeder cannot authenticate against; refusing "
                    "before the database is touched",
                    auth->first));
  }
  return {};
}

Status PreImportBackup(const StepContext& s, TenantPass& p) {
  return s.p.backups->PreImportBackup(s.ctx, p.t.ID);
}

// Must run before EnsureDatabase, whose reset would take the record with it. PutImportRecordBack
// writes p.record back once the trial's data is in.
Status KeepImportRecord(const StepContext& s, TenantPass& p) {
  auto rec = s.p.dbmgr->CaptureImportRecord(s.ctx, p.t.ID, p.t.Slug);
  if (!rec) return Fail(rec.error());
  p.record = std::move(*rec);
  return {};
}

Status ArchivePromotedTrial(const StepContext& s, TenantPass& p) {
  return s.copies.ArchivePromotedTrial(s.ctx, p);
}

// Resets the database when ResetReason gives a reason and otherwise only makes sure that it
// exists. A reseeded copy, for example, is reset with the reason trial_reset, while a rollout has
// no reason and keeps its data.
Status EnsureDatabase(const StepContext& s, TenantPass& p) {
  Result<TenantDB> tdb;
  if (std::string reason = p.ResetReason(); !reason.empty()) {
    // Set before the call, so a reset that fails half-way still counts as wiped.
    p.wiped = true;
    s.p.Logf("reconcile: tenant {} ({}): resetting database, reason={}", p.t.Slug, p.t.ID, reason);
    tdb = s.p.dbmgr->ResetDatabase(s.ctx, p.t.ID, p.t.Slug);
  } else {
    tdb = s.p.dbmgr->EnsureDatabase(s.ctx, p.t.ID, p.t.Slug);
  }
  if (!tdb) return Fail(tdb.error());
  p.tdb = std::move(*tdb);
  return {};
}

Status ClearTrialStorage(const StepContext& s, TenantPass& p) {
  return s.copies.DropSnapshotBlobs(s.ctx, p.t);
}

// Passes on the tdb from EnsureDatabase, so it has to follow that step.
Status EnsureStorage(const StepContext& s, TenantPass& p) {
  auto st = s.rules.EnsureStorage(s.ctx, p.t, p.tdb);
  if (!st) return Fail(st.error());
  return {};
}

Status RestoreSnapshot(const StepContext& s, TenantPass& p) {
  return s.copies.RestoreSnapshot(s.ctx, p);
}

Status LoadPromotedTrial(const StepContext& s, TenantPass& p) {
  return s.copies.LoadPromotedTrial(s.ctx, p);
}

Status HandPromotedTrialOver(const StepContext& s, TenantPass& p) {
  return s.copies.HandPromotedTrialOver(s.ctx, p);
}

// A failure is handed to AbandonPromote, and the status that returns becomes the step's result.
Status PutImportRecordBack(const StepContext& s, TenantPass& p) {
  auto st = s.p.dbmgr->RestoreImportRecord(s.ctx, p.t.ID, p.t.Slug, p.record);
  if (!st) return s.copies.AbandonPromote(s.ctx, p, st.error());
  return {};
}

// Keyed by the trial's id, not the tenant's. p.promote stays filled, so Promotes remains true and
// the step that retires the trial still runs.
Status ConsumePromoteRequest(const StepContext& s, TenantPass& p) {
  return s.p.q.snapshots.ClearSnapshotPromote(s.ctx, p.promote.ID);
}

Status RetirePromotedTrial(const StepContext& s, TenantPass& p) {
  return s.copies.RetireTrial(s.ctx, p.promote);
}

// Picks the image for a provisioning run. A rollout skips this step, so its caller must have set
// p.image before the plan starts.
Status EnsureDeployment(const StepContext& s, TenantPass& p) {
  auto dep = s.rules.EnsureDeployment(s.ctx, p.t);
  if (!dep) return Fail(dep.error());
  p.image = s.rules.TargetImage(p.t, *dep);
  return {};
}

Status BuildWorkloadSpec(const StepContext& s, TenantPass& p) {
  // The key comes back as a plain string with no error to test, so trouble in getting one cannot
  // fail this step by itself.
  std::string key = s.rules.EnsureOpenAIKey(s.ctx, p.t);
  auto spec = s.rules.SpecForTenant(s.ctx, p.image, key, p.t, p.tdb);
  if (!spec) return Fail(spec.error());
  p.spec = std::move(*spec);
  return {};
}

Status StartTenant(const StepContext& s, TenantPass& p) {
  auto actual = s.p.node->StartTenant(s.ctx, p.spec);
  if (!actual) return Fail(actual.error());
  // Until this line p.actual is normally empty, which is how the failure handlers can tell that no
  // new generation was started.
  p.actual = std::move(*actual);
  return {};
}

// Everything that needs a live daemon, such as seeding and handing over the trial's archive, comes
// after this step, and so does the route.
Status WaitReady(const StepContext& s, TenantPass& p) {
  return s.p.node->WaitReady(s.ctx, p.t.Slug);
}

Status Seed(const StepContext& s, TenantPass& p) { return s.p.node->Seed(s.ctx, p.t.Slug); }

// Starts from the configured upstream and lets the node's endpoint override it. An empty endpoint
// is not an error: the route then keeps the configured target.
Status ResolveCandidateEndpoint(const StepContext& s, TenantPass& p) {
  p.upstream = s.p.cfg.HostedUpstreamFor(p.t.Slug);
  auto ep = s.p.node->Endpoint(s.ctx, p.t.ID, p.t.Slug);
  if (!ep) return Fail(ep.error());
  p.endpoint = std::move(*ep);
  if (!p.endpoint.empty()) p.upstream = p.endpoint;
  return {};
}

Status ObserveCandidate(const StepContext& s, TenantPass& p) {
  auto obs = s.p.node->Observation(s.ctx, p.t.ID, p.t.Slug);
  if (!obs) return Fail(obs.error());
  p.observation = std::move(*obs);
  return {};
}

Status RecordCandidateRevision(const StepContext& s, TenantPass& p) {
  return s.revisions.RecordReadyRevision(s.ctx, p.actual, p.t, p.observation);
}

// Needs the host from BuildWorkloadSpec and the upstream from ResolveCandidateEndpoint. Running it
// after WaitReady keeps the route from being switched to a generation that never became ready.
Status EnsureRoute(const StepContext& s, TenantPass& p) {
  return s.p.routes->EnsureRoute(s.ctx,
                                 RouteSpec{p.t.ID, p.spec.Host, "hosted_internal", p.upstream});
}

Status AwaitEdge(const StepContext& s, TenantPass& p) {
  // Sync goes first so that the edge has the route written by EnsureRoute before the wait for it
  // begins.
  if (auto st = s.p.edge->Sync(s.ctx); !st) return st;
  return s.p.edge->AwaitRoute(s.ctx, p.spec.Host);
}

Status EnsureMail(const StepContext& s, TenantPass& p) {
  return s.p.mail->EnsureAddress(s.ctx, p.t.ID, p.t.Slug);
}

Status RecordSchemaStatus(const StepContext& s, TenantPass& p) {
  return s.p.q.storage.UpdateStorageSchema(s.ctx, {p.t.ID, 0, "ready", p.Stamp()});
}

Status RecordDeploymentRunning(const StepContext& s, TenantPass& p) {
  // An empty image is passed as no value rather than as an empty string.
  std::optional<std::string> actual;
  if (!p.actual.empty()) actual = p.actual;
  auto dep = s.p.q.deployments.UpdateDeploymentActual(
      s.ctx, {p.t.ID, actual, "running", std::nullopt, p.Stamp()});
  if (!dep) return Fail(dep.error());
  return {};
}

// Checks the rule between the two fixed states and writes nothing; the move itself is the next
// step.
Status TransitionToActive(const StepContext&, TenantPass&) {
  return CheckTransition(TenantState(kStateProvisioning), TenantState(kStateActive));
}

// Losing the race is not a failure: left is set and the run ends without an error. After a
// successful move p.t is the row just written, so a later failure is reported against an active
// tenant.
Status SetTenantActive(const StepContext& s, TenantPass& p) {
  auto moved = MoveHeldTenant(s.p, s.ctx, p.t, kStateActive, MoveRule::kStateMachine, p.Stamp());
  if (!moved) return Fail(moved.error());
  p.left = !*moved;
  return {};
}

Status HandArchiveToCopy(const StepContext& s, TenantPass& p) {
  return s.copies.LoadSnapshotArchive(s.ctx, p);
}

// clang-format off
constexpr TenantStep kTenantPlan[] = {
  // name                                             named  when                run                       transient
  {"require tenant database manager",                 false, nullptr,            RequireTenantDB,          nullptr},
  {"check the tenant may be overwritten",             true,  Promoting,          CheckPromotable,          Always},
  {"check the workload can be seeded",                true,  Seeding,            CheckSeedable,            nullptr},
  {"pre-import backup",                               true,  BacksUpBeforeReset, PreImportBackup,          WhilePromoting},
  {"keep the tenant's own import record",             true,  Promoting,          KeepImportRecord,         Always},
  {"archive the trial that is being promoted",        true,  Promoting,          ArchivePromotedTrial,     Always},
  {"ensure database",                                 true,  nullptr,            EnsureDatabase,           nullptr},
  {"clear trial storage",                             true,  ResettingCopy,      ClearTrialStorage,        nullptr},
  {"ensure storage",                                  true,  nullptr,            EnsureStorage,            nullptr},
  {"restore snapshot",                                true,  ProvisioningCopy,   RestoreSnapshot,          nullptr},
  {"load the promoted trial into the tenant",         true,  Promoting,          LoadPromotedTrial,        nullptr},
  {"ensure deployment",                               true,  Provisioning,       EnsureDeployment,         nullptr},
  {"build workload spec",                             false, nullptr,            BuildWorkloadSpec,        nullptr},
  {"start tenant",                                    true,  nullptr,            StartTenant,              nullptr},
  {"wait ready",                                      true,  nullptr,            WaitReady,                nullptr},
  {"seed",                                            true,  Seeding,            Seed,                     nullptr},
  // The request stays until the data is replaced: a run cut short (a failed
  // step, a killed daemon) before the seed leaves it set, so the next run
  // backs up, resets and seeds again instead of going live on the old data
  // or on an empty database.
  {"consume reseed request",                          true,  Reseeding,          ConsumeReseedRequest,     nullptr},
  {"resolve candidate endpoint",                      true,  nullptr,            ResolveCandidateEndpoint, nullptr},
  {"observe candidate",                               true,  HasEndpoint,        ObserveCandidate,         nullptr},
  {"record candidate revision",                       true,  HasEndpoint,        RecordCandidateRevision,  nullptr},
  // The promoted trial's data reaches the tenant through its running
  // daemon; only then is the tenant's own import record laid over it.
  {"hand the promoted trial's archive to the tenant", true,  Promoting,          HandPromotedTrialOver,    nullptr},
  {"put the tenant's own import record back",         true,  Promoting,          PutImportRecordBack,      nullptr},
  {"consume promote request",                         true,  Promoting,          ConsumePromoteRequest,    nullptr},
  {"retire the promoted trial",                       true,  Promoting,          RetirePromotedTrial,      Always},
  {"ensure route",                                    true,  nullptr,            EnsureRoute,              nullptr},
  {"wait for the edge to serve the copy",             true,  CopyBehindEdge,     AwaitEdge,                nullptr},
  {"ensure mail",                                     true,  GetsMail,           EnsureMail,               nullptr},
  {"record schema status",                            true,  Provisioning,       RecordSchemaStatus,       nullptr},
  {"record deployment running",                       true,  nullptr,            RecordDeploymentRunning,  nullptr},
  {"transition to active",                            true,  Provisioning,       TransitionToActive,       nullptr},
  {"set tenant active",                               true,  Provisioning,       SetTenantActive,          nullptr},
  {"hand the archive to the copy",                    true,  CopyHoldsArchive,   HandArchiveToCopy,        nullptr},
};
// clang-format on

}  // namespace

// The span points at a constant table with static lifetime, so callers may keep it.
std::span<const TenantStep> TenantPlan() { return kTenantPlan; }

// The order of the tests decides which reason wins. An ephemeral preview with a reseed request
// gives reseed_requested, and without the request it gives ephemeral_preview_push, so such a
// preview is reset on every provisioning run. A rollout never resets.
std::string TenantPass::ResetReason() const {
  if (!provision) return {};
  if (Promotes()) return "import_promote";
  if (reseed && ParseTenantKind(t.Kind) == TenantKind::kSnapshot) return "trial_reset";
  if (reseed) return "reseed_requested";
  if (t.Ephemeral == 1 && ParseTenantKind(t.Kind) == TenantKind::kPreview)
    return "ephemeral_preview_push";
  return {};
}

// Copies and promotes get their data from an archive, so they are never seeded. Seeding and
// resetting are separate decisions: an ephemeral preview with SeedOnBoot 0 and no reseed is reset
// but stays unseeded, while an ordinary tenant with SeedOnBoot 1 is seeded without a reset.
bool TenantPass::Seeds() const {
  return provision && ParseTenantKind(t.Kind) != TenantKind::kSnapshot && !Promotes() &&
         (t.SeedOnBoot == 1 || reseed);
}

// Zero marks the clock as unread. The schema, deployment and state writes all use this value, so
// they carry the same time even when the steps between them are slow.
int64_t TenantPass::Stamp() {
  if (now == 0) now = NowMillis();
  return now;
}

void TenantPass::DropRestore() {
  if (!spool.empty()) {
    // The error_code overload reports a failed removal instead of throwing. RestoreGuard calls
    // this from its destructor, where an escaping exception would end the process.
    std::error_code ec;
    std::filesystem::remove_all(spool, ec);
  }
  // Clearing both fields makes a second call harmless and turns CopyHoldsArchive false.
  archive.clear();
  spool.clear();
}

// Runs the plan until it ends or a step fails. A failed step's error goes to the deployment record
// or to the sink, and the status they return is the result, so the caller does not get the step's
// error directly. pass.sink must be set, because calling an empty std::function throws.
Status Provisioner::RunTenantPlan(const Context& ctx, TenantPass& pass) {
  const StepContext step_ctx{ctx, p_, rules_, copies_, revisions_};
  // Declared before the loop so that every return drops the restore, and only after the failure
  // has been recorded.
  RestoreGuard cleanup{pass};
  for (const TenantStep& step : TenantPlan()) {
    // Skipped steps neither ask for the lock nor appear in ran.
    if (step.when && !step.when(p_, pass)) continue;
    // A lost lock may be another's by now, whose erasure or archive this
    // step would undo; nothing is recorded on a tenant that is not ours.
    if (pass.still_held) {
      // Returns directly, past both the sink and the deployment record, because each of them could
      // write to the tenant.
      if (auto st = pass.still_held(); !st) return Wrap(st.error(), step.name);
    }
    // Added before the call, so a step that fails is listed too.
    pass.ran.push_back(step.name);
    // Cleared for each step; otherwise a flag left by an earlier body would make a later,
    // unrelated failure look transient.
    pass.failure_transient = false;
    Status st = step.run(step_ctx, pass);
    if (st) continue;
    Error err = step.names_failure ? st.error().Wrap(step.name) : st.error();
    // Evaluated after the step ran, so a body can mark just this failure as transient even when
    // the table does not.
    if (pass.failure_transient || (step.transient && step.transient(pass))) {
      return rules_.RecordDeploymentError(ctx, pass.t, pass.actual, err);
    }
    return pass.sink(ctx, pass.t, pass.actual, err);
  }
  return {};
}

}  // namespace steerd::reconcile
