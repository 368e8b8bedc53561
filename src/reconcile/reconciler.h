#pragma once

// The tenant side of reconciliation: one object holding every collaborator
// through which tenants reach their desired state, and the serialized pass
// that walks the whole platform once.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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
#include "reconcile/config.h"
#include "reconcile/copies.h"
#include "reconcile/parts.h"
#include "reconcile/ports/collaborators.h"
#include "reconcile/ports/tenant_runtime.h"
#include "reconcile/provisioner.h"
#include "reconcile/revisions.h"
#include "reconcile/rollout.h"
#include "reconcile/rules.h"
#include "reconcile/standby.h"
#include "tenant/lifecycle.h"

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
// before the job runtime starts, and never change afterwards. The work is
// done by its parts, one per concern; the reconciler runs the pass over them.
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

  const Config& config() const { return parts_.cfg; }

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

  // Preview retirements: the candidate ids and the failures.
  std::pair<std::set<std::string>, Status> ReconcilePreviewRetirements(const Context& ctx);
  Status ReconcileEphemeral(const Context& ctx, const std::set<std::string>& candidates);

  // Preview retirement and ephemeral teardown (reconcile worker only;
  // public for tests).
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

  // The parts (reconcile worker only; for the pass and for tests).
  TenantRules& rules() { return rules_; }
  Copies& copies() { return copies_; }
  Revisions& revisions() { return revisions_; }
  Provisioner& provisioner() { return provisioner_; }
  Rollout& rollout() { return rollout_; }
  Standby& standby() { return standby_; }

 private:
  friend class PassWorker;

  // The tenant lifecycle on the reconciler's collaborators.
  tenant::Lifecycle Lifecycle() const;

  std::unordered_map<std::string, std::string> OwnHostsOfSharedTenants(
      const Context& ctx, const std::vector<db::TenantRoute>& routes);

  Reconciler(std::shared_ptr<dbx::Pool> db, db::Queries q, std::shared_ptr<NodeRunner> node,
             std::shared_ptr<RouteEnsurer> routes, std::shared_ptr<MailEnsurer> mail, Config cfg);

  Parts parts_;
  TenantRules rules_{parts_};
  Copies copies_{parts_, rules_};
  Revisions revisions_{parts_};
  Provisioner provisioner_{parts_, rules_, copies_, revisions_};
  Rollout rollout_{parts_, rules_, provisioner_};
  Standby standby_{parts_, rules_, provisioner_, rollout_};
  std::vector<std::shared_ptr<AuxiliaryReconciler>> auxiliary_;
  std::shared_ptr<metrics::StepObserver> observer_;
  std::shared_ptr<PreviewTagLister> preview_tags_;
  std::shared_ptr<PreviewBranchLister> preview_branches_;
  std::string preview_prefix_;
  std::unique_ptr<KeyedRepeatCollapse> preview_decisions_;
  // The slug the ephemeral teardown's next read goes on after; passes never
  // overlap, so only the pass touches it.
  std::string ephemeral_after_;
  std::shared_ptr<jobs::Inserter> inserter_;
};

}  // namespace steerd::reconcile
