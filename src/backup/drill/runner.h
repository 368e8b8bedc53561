#pragma once

// Decides when a restore drill runs and for which tenant and backup, picks
// the scratch node, records each drill as a row, and stamps the backup
// restore-tested when the drill is clean. Drills run as jobs on a queue of
// their own with one worker, so at most one runs at any time.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backup/drill/compare.h"
#include "core/context.h"
#include "core/error.h"
#include "db/drill.h"
#include "db/node.h"
#include "dbx/dbtx.h"
#include "jobs/job.h"

namespace steerd::jobs {
class Inserter;
}

namespace steerd::backup::drill {

inline constexpr std::string_view kQueue = "drill";
inline constexpr std::string_view kSweepKind = "drill";
inline constexpr std::string_view kRunKind = "drill_run";

using Candidate = db::NextRestoreDrillCandidateRow;

// A drill of a tenant whose workloads are not recorded running: there is no
// live tenant to compare the restore with, and its last endpoint may be any
// other process's by now.
const Error& ErrTenantNotLive();  // "no live tenant to compare a restore with"

// ErrTenantNotLive, saying why, unless the tenant's workloads are recorded
// running (see backup/running.h); asked right before anything is sent to
// the live tenant.
Status CheckLive(const Context& ctx, dbx::DBTX& db, const std::string& tenant_id);

// What the drill on the scratch node brought back: the comparison whenever it
// got as far as comparing, and an error whenever the drill is not clean.
struct DrillOutcome {
  std::optional<Comparison> comparison;
  std::optional<Error> error;
};

// Restores the candidate's backup on the scratch node, boots it and walks it.
class ScratchDrill {
 public:
  virtual ~ScratchDrill() = default;
  virtual DrillOutcome Run(const Context& ctx, const db::Node& node, const Candidate& c) = 0;
};

// The answer to an on-demand request: "queued", "running" or "unavailable".
struct Ack {
  std::string status;
  std::string backup_id;
  std::string detail;
};

struct Availability {
  std::string node;
  int drill_hour = 0;
  bool enabled = false;
};

// What the API needs of the runner: on-demand drills and the overview's
// drill settings.
class DrillStarter {
 public:
  virtual ~DrillStarter() = default;
  virtual Result<Ack> Start(const Context& ctx, const std::string& tenant_id) const = 0;
  virtual Availability Available(const Context& ctx) const = 0;
};

class Runner final : public DrillStarter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    std::shared_ptr<dbx::DBTX> db;                // the control database
    std::shared_ptr<ScratchDrill> drill;          // required
    std::shared_ptr<const jobs::Inserter> queue;  // on-demand drills off when null
    int drill_hour = 4;                           // local hour of scheduled drills
    std::function<void(std::string_view)> log;    // no logging when empty
    Clock now;                                    // the system clock when empty
  };

  explicit Runner(Options options);

  // Queues an on-demand drill of the tenant's newest ok backup; answers at
  // once. Conditions that prevent a drill are answers, not errors, but for
  // a tenant that does not run: ErrTenantNotLive.
  Result<Ack> Start(const Context& ctx, const std::string& tenant_id) const override;
  // The scratch node's name when there is one; never fails.
  Availability Available(const Context& ctx) const override;
  // The scheduled drill: at most one a day, inside the drill hour.
  Status Step(const Context& ctx) const;
  // The on-demand drill of one tenant; ErrTenantNotLive, with no drill
  // made, for one that stopped since it was asked for.
  Status RunFor(const Context& ctx, const std::string& tenant_id) const;
  // Finishes as failed the rows a stopped process left running; start-up
  // calls it before the job queue runs, when no drill can be under way.
  Status FinishInterrupted(const Context& ctx) const;

  // The first active node by name with a WireGuard address whose roles hold
  // scratch but not app; nullopt when there is none.
  Result<std::optional<db::Node>> ScratchNode(const Context& ctx) const;

 private:
  Status Run(const Context& ctx, std::string_view kind, const db::Node& node,
             const Candidate& c) const;
  int64_t NowMillis() const;
  void Log(const std::string& line) const;

  Options o_;
};

// The jobs: the periodic sweep and one tenant's on-demand drill, both on the
// drill queue with one attempt.
struct SweepArgs {
  std::string_view Kind() const { return kSweepKind; }
  std::string ToJSON() const { return "{}"; }
  static Result<SweepArgs> FromJSON(std::string_view) { return SweepArgs{}; }
  jobs::InsertOpts InsertOpts() const {
    return jobs::InsertOpts{std::string(kQueue), 1, jobs::UniqueBy::kKind, 0};
  }
};

struct RunArgs {
  std::string tenant_id;
  std::string_view Kind() const { return kRunKind; }
  std::string ToJSON() const;
  static Result<RunArgs> FromJSON(std::string_view json);
  jobs::InsertOpts InsertOpts() const {
    return jobs::InsertOpts{std::string(kQueue), 1, jobs::UniqueBy::kArgs, 0};
  }
};

class SweepWorker final : public jobs::Worker<SweepArgs> {
 public:
  explicit SweepWorker(std::shared_ptr<const Runner> runner) : runner_(std::move(runner)) {}
  Status Work(const Context& ctx, const jobs::Job<SweepArgs>&) override {
    return runner_->Step(ctx);
  }

 private:
  std::shared_ptr<const Runner> runner_;
};

class RunWorker final : public jobs::Worker<RunArgs> {
 public:
  explicit RunWorker(std::shared_ptr<const Runner> runner) : runner_(std::move(runner)) {}
  Status Work(const Context& ctx, const jobs::Job<RunArgs>& job) override {
    return runner_->RunFor(ctx, job.args.tenant_id);
  }

 private:
  std::shared_ptr<const Runner> runner_;
};

// Every 60 seconds, and once when the runtime starts.
jobs::PeriodicJob SweepPeriodic();

}  // namespace steerd::backup::drill
