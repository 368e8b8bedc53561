#pragma once

// The tenant side of reconciliation: one object holding every collaborator
// through which tenants reach their desired state, and the serialized pass
// that walks the whole platform once.

#include <fmt/core.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/collapse.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "db/queries.h"
#include "dbx/pool.h"
#include "jobs/insert.h"
#include "jobs/job.h"
#include "metrics/sources.h"
#include "reconcile/collaborators.h"
#include "reconcile/config.h"
#include "reconcile/tenant_runtime.h"

namespace steerd::reconcile {

inline constexpr std::string_view kPassKind = "reconcile";
inline constexpr std::string_view kPassQueue = "reconcile";

// The arguments of a reconcile job: the id of the pass that was running when
// it was asked for (0 when none), so that every trigger during one pass asks
// for the same follow-up job.
struct PassArgs {
  int64_t After = 0;

  std::string_view Kind() const { return kPassKind; }
  // {"after":N}, or {} when After is 0.
  std::string ToJSON() const;
  static Result<PassArgs> FromJSON(std::string_view json);
  jobs::InsertOpts InsertOpts() const;
};

// The status of one pass as the API reports it. Instants are Unix
// milliseconds, 0 when absent.
struct PassState {
  int64_t ID = 0;
  std::string State;  // "queued", "running", "done", "failed" or "unknown"
  int64_t QueuedAt = 0;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  std::string Error;

  bool operator==(const PassState&) const = default;
};

struct TenantPass;  // the working record of one run of the tenant plan

class Reconciler;

// Runs one pass for each reconcile job; the job's After is not read.
class PassWorker : public jobs::Worker<PassArgs> {
 public:
  explicit PassWorker(std::shared_ptr<Reconciler> reconciler)
      : reconciler_(std::move(reconciler)) {}
  Status Work(const Context& ctx, const jobs::Job<PassArgs>& job) override;

 private:
  std::shared_ptr<Reconciler> reconciler_;
};

// Every operation but the trigger and the pass lookup runs on the single
// worker of the reconcile queue. Collaborators are set during start-up,
// before the job runtime starts, and never change afterwards.
class Reconciler : public std::enable_shared_from_this<Reconciler> {
 public:
  // Fills the configuration's defaults into its empty fields. Without a pool
  // there is no job inserter: triggers do nothing and passes cannot be looked
  // up.
  static std::shared_ptr<Reconciler> New(std::shared_ptr<dbx::Pool> db, db::Queries q,
                                         std::shared_ptr<NodeRunner> node,
                                         std::shared_ptr<RouteEnsurer> routes,
                                         std::shared_ptr<MailEnsurer> mail, Config cfg);

  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  Reconciler& WithEdge(std::shared_ptr<EdgeSyncer> edge);
  // A null side service is ignored.
  Reconciler& WithAuxiliary(std::shared_ptr<AuxiliaryReconciler> aux);
  Reconciler& WithTenantDB(std::shared_ptr<TenantDBManager> dbmgr);
  Reconciler& WithOpenAI(std::shared_ptr<OpenAIIssuer> openai);
  Reconciler& WithBackups(std::shared_ptr<BackupRunner> backups);
  Reconciler& WithSnapshots(std::shared_ptr<SnapshotRestorer> snapshots);
  Reconciler& WithStoragePurger(StoragePurger purge);
  Reconciler& WithObserver(std::shared_ptr<metrics::StepObserver> observer);
  Reconciler& WithPreviewRetirementChecks(std::shared_ptr<PreviewTagLister> tags,
                                          std::shared_ptr<PreviewBranchLister> branches,
                                          std::string tag_prefix);

  const Config& config() const { return cfg_; }
  db::Queries& queries() { return q_; }
  // The collaborators, for the plan's steps; the optional ones only after
  // their Has... check (or a step that guarantees them) succeeded.
  NodeRunner& node() { return *node_; }
  RouteEnsurer& route_ensurer() { return *routes_; }
  MailEnsurer& mail_ensurer() { return *mail_; }
  bool HasEdge() const { return edge_ != nullptr; }
  EdgeSyncer& edge() { return *edge_; }
  bool HasTenantDB() const { return dbmgr_ != nullptr; }
  TenantDBManager& tenant_db() { return *dbmgr_; }
  bool HasBackups() const { return backups_ != nullptr; }
  BackupRunner& backups() { return *backups_; }

  // The worker of kind "reconcile" and the periodic job that inserts a pass
  // every interval and once when the runtime starts.
  std::shared_ptr<jobs::Worker<PassArgs>> Worker();
  jobs::PeriodicJob PeriodicJob(Duration interval) const;

  // Asks for a follow-up pass: the id of the job that will run and whether
  // it was inserted now. Never fails: (0, false) without a job inserter, for
  // a refused duplicate's id it answers (that id, false), and on a failed
  // read or insert it logs and answers (0, false). Bounded by 5 seconds.
  std::pair<int64_t, bool> TriggerPass();
  bool Trigger() { return TriggerPass().second; }

  // The state of the reconcile job with that id; "unknown" for no such job.
  Result<PassState> Pass(const Context& ctx, int64_t id);

  // One reconcile pass.
  Status Step(const Context& ctx);

  // ---- sub-passes and plan (reconcile worker only; public for tests) ----

  // Preview retirements: the candidate ids and the failures.
  std::pair<std::set<std::string>, Status> ReconcilePreviewRetirements(const Context& ctx);
  Status ExpireSnapshots(const Context& ctx);
  Status ReconcileEphemeral(const Context& ctx, const std::set<std::string>& candidates);

  // Preview retirement and ephemeral teardown.
  Status ResetPreviewRetirement(const Context& ctx, std::string_view reason,
                                const db::Tenant& tenant);
  void LogPreviewDecision(std::string_view slug, std::string_view decision,
                          std::string_view reason);
  void LogSteadyPreviewDecision(std::string_view slug, std::string_view reason);
  void PrintPreviewDecision(const CollapsedLine& line) const;
  // Stops the units and removes the routes; state, database and rows stay.
  Status DeroutePreview(const Context& ctx, const db::Tenant& tenant);
  // Only after a completed deroute; every step succeeds when what it removes
  // is already gone, so a half-done drop is repeated whole.
  Status DropPreviewDatabaseAndRows(const Context& ctx, const db::Tenant& tenant);
  Status RetirePreviewOneStep(const Context& ctx, const db::Tenant& tenant);
  // Every row of the tenant in one transaction; copies booted from its
  // backups are archived.
  Status DeleteTenantCascade(const Context& ctx, const std::string& tenant_id);

  // Brings one provisioning tenant forward through the plan.
  Status ReconcileTenant(const Context& ctx, const db::Tenant& tenant);
  Status ReconcileSelfHosted(const Context& ctx, const db::Tenant& tenant);
  // The working record of a provisioning run of a hosted tenant, with the
  // import trial being promoted into it; the plan is not run yet.
  Result<TenantPass> ProvisioningPass(const Context& ctx, const db::Tenant& tenant);
  Status RunTenantPlan(const Context& ctx, TenantPass& pass);
  // The sink of provisioning tenants: records the error and moves the tenant
  // to "failed".
  Status FailTenant(const Context& ctx, const db::Tenant& tenant, const std::string& actual,
                    const Error& err);
  // Records the error on the deployment; the tenant keeps its state.
  Status RecordDeploymentError(const Context& ctx, const db::Tenant& tenant,
                               const std::string& actual, const Error& err);
  Result<db::TenantStorage> EnsureStorage(const Context& ctx, const db::Tenant& tenant,
                                          const TenantDB& tdb);
  Result<db::TenantDeployment> EnsureDeployment(const Context& ctx, const db::Tenant& tenant);
  std::string TargetImage(const db::Tenant& tenant, const db::TenantDeployment& dep) const;
  // The import trial being promoted into the tenant; an empty row when none.
  Result<db::Tenant> PromotingTrial(const Context& ctx, const db::Tenant& tenant);

  // Revisions and rollout.
  Status RolloutActiveTenants(const Context& ctx);
  Status RefreshActiveEndpoint(const Context& ctx, const db::Tenant& tenant);
  Status RecordReadyRevision(const Context& ctx, const std::string& image, const db::Tenant& tenant,
                             const RuntimeObservation& obs);
  Status BackfillRevision(const Context& ctx, const std::string& tenant_id,
                          const RuntimeObservation& obs);
  Status ActivatePublishedRevisions(const Context& ctx, const std::vector<db::TenantRoute>& routes);

  // The tenant's TenantSpec; an error leaves it empty.
  Result<TenantSpec> SpecForTenant(const Context& ctx, const std::string& image,
                                   const std::string& ai_key, const db::Tenant& tenant,
                                   const TenantDB& tdb);
  // The sign-in mode ("broker" or "off") and its configuration entries.
  Result<std::pair<std::string, KeyValues>> AuthRuntime(const Context& ctx, const std::string& host,
                                                        const db::Tenant& tenant);
  std::string EnsureOpenAIKey(const Context& ctx, const db::Tenant& tenant);
  std::string OpenAIKeyFor(const Context& ctx, const db::Tenant& tenant);
  Status RevokeOpenAIKey(const Context& ctx, const db::Tenant& tenant);
  Result<bool> IsImportTrial(const Context& ctx, const db::Tenant& tenant);
  Result<bool> Frozen(const Context& ctx, const db::Tenant& tenant);

  // Snapshot copy and promote steps of the plan.
  Status RestoreSnapshot(const Context& ctx, TenantPass& pass);
  Status LoadSnapshotArchive(const Context& ctx, TenantPass& pass);
  Status DropSnapshotBlobs(const Context& ctx, const db::Tenant& tenant);
  Status CheckPromotable(const Context& ctx, TenantPass& pass);
  Status ArchivePromotedTrial(const Context& ctx, TenantPass& pass);
  Status LoadPromotedTrial(const Context& ctx, TenantPass& pass);
  Status HandPromotedTrialOver(const Context& ctx, TenantPass& pass);
  Status AbandonPromote(const Context& ctx, TenantPass& pass, const Error& err);
  Status RetireTrial(const Context& ctx, const db::Tenant& trial);

  // One line through the configured logger; nothing without one.
  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (cfg_.Logger) cfg_.Logger(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  friend class PassWorker;

  Status RollOne(const Context& ctx, const db::Tenant& tenant);
  // Gives the running tenant the pass's restored archive.
  Status HandArchiveOver(const Context& ctx, const TenantPass& pass, std::string_view no_endpoint);
  Status PinRestoredRelease(const Context& ctx, const db::Tenant& tenant,
                            std::string_view image_pin);
  std::map<std::string, std::string> OwnHostsOfSharedTenants(
      const Context& ctx, const std::vector<db::TenantRoute>& routes);

  Reconciler(std::shared_ptr<dbx::Pool> db, db::Queries q, std::shared_ptr<NodeRunner> node,
             std::shared_ptr<RouteEnsurer> routes, std::shared_ptr<MailEnsurer> mail, Config cfg);

  std::shared_ptr<dbx::Pool> db_;
  db::Queries q_;
  Config cfg_;
  std::shared_ptr<NodeRunner> node_;
  std::shared_ptr<RouteEnsurer> routes_;
  std::shared_ptr<MailEnsurer> mail_;
  std::shared_ptr<EdgeSyncer> edge_;
  std::vector<std::shared_ptr<AuxiliaryReconciler>> auxiliary_;
  std::shared_ptr<TenantDBManager> dbmgr_;
  std::shared_ptr<metrics::StepObserver> observer_;
  std::shared_ptr<OpenAIIssuer> openai_;
  std::shared_ptr<BackupRunner> backups_;
  std::shared_ptr<SnapshotRestorer> snapshots_;
  StoragePurger purge_;
  std::shared_ptr<PreviewTagLister> preview_tags_;
  std::shared_ptr<PreviewBranchLister> preview_branches_;
  std::string preview_prefix_;
  std::unique_ptr<KeyedRepeatCollapse> preview_decisions_;
  std::shared_ptr<jobs::Inserter> inserter_;
};

}  // namespace steerd::reconcile
