/*
 * Sets up the reconciler and ties it to the job queue. The constructor fills certain empty
 * settings with defaults, the With functions attach further collaborators during start-up, and
 * both the periodic job and TriggerPass supply PassArgs for a queued pass. PassWorker::Work then
 * runs one Step, reports its duration to the observer if there is one, and strips secrets from a
 * failure before the queue gets it. Pass looks such a job up again by the id that TriggerPass
 * returned. Without a pool there is no inserter, so a trigger queues nothing and a lookup answers
 * unknown.
 */
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/id.h"
#include "core/platform_domain.h"
#include "jobs/job_table.h"
#include "reconcile/reconciler.h"
#include "reconcile/redact.h"

namespace steerd::reconcile {
namespace {

constexpr std::string_view kDefaultReleaseChannel = "stable";
constexpr std::string_view kDefaultRolloutRing = "prod";
constexpr std::string_view kDefaultStorageRoot = "/srv/tenants";
constexpr Duration kDefaultPreviewGrace = std::chrono::hours(24);
constexpr Duration kTriggerBound = std::chrono::seconds(5);

// An empty string counts as unset, so a caller cannot choose an empty value for these settings.
void Default(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

// The queue's job states as a pass reports them.
std::string_view PassStateOf(std::string_view job_state) {
  if (job_state == "running") return "running";
  if (job_state == "completed") return "done";
  if (job_state == "cancelled" || job_state == "discarded") return "failed";
  // Every other state, including one this function does not know, is reported as queued.
  return "queued";
}

}  // namespace

std::string PassArgs::ToJSON() const {
  // Zero is left out, so a pass that follows no other encodes as {}. After 41 gives {"after":41}.
  // The queue compares jobs by their arguments, so equal requests must keep giving equal text.
  if (After == 0) return "{}";
  return nlohmann::json{{"after", After}}.dump();
}

// Empty input is read as {}, and a missing or null "after" keeps the field's default. Parsing runs
// with exceptions off, so malformed text comes back as a discarded value and turns into a
// validation error.
Result<PassArgs> PassArgs::FromJSON(std::string_view json) {
  auto doc = nlohmann::json::parse(json.empty() ? std::string_view("{}") : json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(ErrorKind::kValidation, "reconcile arguments are not a JSON object");
  }
  PassArgs args;
  if (auto it = doc.find("after"); it != doc.end() && !it->is_null()) {
    // A fraction such as 1.5 is refused here; get would otherwise cut it to 1.
    if (!it->is_number_integer()) {
      return Fail(ErrorKind::kValidation, "reconcile argument \"after\" is not an integer");
    }
    args.After = it->get<int64_t>();
  }
  return args;
}

jobs::InsertOpts PassArgs::InsertOpts() const {
  // Uniqueness by arguments folds equal requests into one job. TriggerPass relies on it and varies
  // After when it needs a separate pass.
  return jobs::InsertOpts{std::string(kPassQueue), 1, jobs::UniqueBy::kArgs, 0};
}

Reconciler::Reconciler(std::shared_ptr<dbx::Pool> db, db::Queries q,
                       std::shared_ptr<NodeRunner> node, std::shared_ptr<RouteEnsurer> routes,
                       std::shared_ptr<MailEnsurer> mail, Config cfg)
    : parts_{std::move(db),   std::move(q),      std::move(cfg),
             std::move(node), std::move(routes), std::move(mail)},
      preview_decisions_(std::make_unique<KeyedRepeatCollapse>()) {
  Config& c = parts_.cfg;
  Default(c.ReleaseChannel, kDefaultReleaseChannel);
  Default(c.RolloutRing, kDefaultRolloutRing);
  Default(c.MailDomain, kPlatformDomain);
  Default(c.BaseHost, kPlatformDomain);
  Default(c.TenantStorageRoot, kDefaultStorageRoot);
  Default(c.WorkloadPrefix, kDefaultWorkloadPrefix);
  // Zero and negative grace periods both count as unset.
  if (c.PreviewRetirementGrace <= Duration::zero()) {
    c.PreviewRetirementGrace = kDefaultPreviewGrace;
  }
  // Reads the pool from parts_ because the db parameter was already moved from in the initializer
  // list.
  if (parts_.db) inserter_ = jobs::NewInserter(parts_.db);
}

std::shared_ptr<Reconciler> Reconciler::New(std::shared_ptr<dbx::Pool> db, db::Queries q,
                                            std::shared_ptr<NodeRunner> node,
                                            std::shared_ptr<RouteEnsurer> routes,
                                            std::shared_ptr<MailEnsurer> mail, Config cfg) {
  // Worker calls shared_from_this, which needs a shared_ptr as owner, so the object is handed out
  // in one from the start.
  return std::shared_ptr<Reconciler>(new Reconciler(std::move(db), std::move(q), std::move(node),
                                                    std::move(routes), std::move(mail),
                                                    std::move(cfg)));
}

Reconciler& Reconciler::WithEdge(std::shared_ptr<EdgeSyncer> edge) {
  parts_.edge = std::move(edge);
  return *this;
}
Reconciler& Reconciler::WithAuxiliary(std::shared_ptr<AuxiliaryReconciler> aux) {
  // A null is dropped, so the list never holds one. Each call adds to the list, where the other
  // With functions replace what was set.
  if (aux) auxiliary_.push_back(std::move(aux));
  return *this;
}
Reconciler& Reconciler::WithTenantDB(std::shared_ptr<TenantDBManager> dbmgr) {
  parts_.dbmgr = std::move(dbmgr);
  return *this;
}
Reconciler& Reconciler::WithOpenAI(std::shared_ptr<OpenAIIssuer> openai) {
  parts_.openai = std::move(openai);
  return *this;
}
Reconciler& Reconciler::WithBackups(std::shared_ptr<BackupRunner> backups) {
  parts_.backups = std::move(backups);
  return *this;
}
Reconciler& Reconciler::WithSnapshots(std::shared_ptr<SnapshotRestorer> snapshots) {
  parts_.snapshots = std::move(snapshots);
  return *this;
}
Reconciler& Reconciler::WithStoragePurger(StoragePurger purge) {
  parts_.purge = std::move(purge);
  return *this;
}
Reconciler& Reconciler::WithObserver(std::shared_ptr<metrics::StepObserver> observer) {
  observer_ = std::move(observer);
  return *this;
}
Reconciler& Reconciler::WithPreviewRetirementChecks(std::shared_ptr<PreviewTagLister> tags,
                                                    std::shared_ptr<PreviewBranchLister> branches,
                                                    std::string tag_prefix) {
  preview_tags_ = std::move(tags);
  preview_branches_ = std::move(branches);
  preview_prefix_ = std::move(tag_prefix);
  return *this;
}

std::shared_ptr<jobs::Worker<PassArgs>> Reconciler::Worker() {
  return std::make_shared<PassWorker>(shared_from_this());
}

jobs::PeriodicJob Reconciler::PeriodicJob(Duration interval) const {
  return jobs::Periodic<PassArgs>(
      interval, [] { return PassArgs{}; }, true);
}

// Returns the job id and whether this call added the job; {0, false} means nothing was queued.
// While job 41 runs, the insert carries After 41, which differs from that job's own arguments, so
// a fresh pass is queued rather than merged into one that may already be past the caller's change.
// A second trigger in that time has equal arguments and is skipped: the caller gets an id with
// false.
std::pair<int64_t, bool> Reconciler::TriggerPass() {
  if (!inserter_) return {0, false};
  // Not derived from the caller: an API request that asks for a pass must
  // not hang on the job table, nor cancel the insert half-way.
  Context ctx = Context::WithTimeout(Context::Background(), kTriggerBound);
  auto running = jobs::HighestRunningJobID(ctx, *parts_.db, kPassKind);
  if (!running) {
    parts_.Logf("reconcile trigger: {}", StripSecrets(running.error().Message()));
    return {0, false};
  }
  auto inserted = inserter_->Insert(ctx, PassArgs{*running});
  if (!inserted) {
    parts_.Logf("reconcile trigger: {}", StripSecrets(inserted.error().Message()));
    return {0, false};
  }
  return {inserted->id, !inserted->skipped};
}

Result<PassState> Reconciler::Pass(const Context& ctx, int64_t id) {
  PassState unknown{id, "unknown", 0, 0, 0, ""};
  if (!parts_.db) return unknown;
  auto job = jobs::LookupJob(ctx, *parts_.db, id, kPassKind);
  if (!job) {
    // An id without a job is a valid answer, not a failure; other lookup errors are passed up.
    if (job.error().Is(ErrorKind::kNotFound)) return unknown;
    return Fail(job.error());
  }
  PassState st;
  st.ID = id;
  st.State = PassStateOf(job->state);
  st.QueuedAt = job->created_at_ms;
  // A time of 0 means the job has not started or finished yet.
  st.StartedAt = job->attempted_at_ms.value_or(0);
  st.FinishedAt = job->finalized_at_ms.value_or(0);
  // Only the newest error is shown. It is filled whatever the state, so a pass that is queued
  // again after a failed try can carry one.
  if (!job->errors.empty()) st.Error = job->errors.back();
  return st;
}

Status PassWorker::Work(const Context& ctx, const jobs::Job<PassArgs>&) {
  // The steady clock keeps changes of the wall clock out of the measured duration.
  auto started = std::chrono::steady_clock::now();
  Status result = reconciler_->Step(ctx);
  if (reconciler_->observer_) {
    Duration elapsed = std::chrono::steady_clock::now() - started;
    reconciler_->observer_->ObserveStep(elapsed, result);
  }
  if (!result) return Fail(StripSecrets(result.error()));
  return result;
}

}  // namespace steerd::reconcile
