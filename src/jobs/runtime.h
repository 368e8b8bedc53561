#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/collapse.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "dbx/pool.h"
#include "jobs/failure_log.h"
#include "jobs/insert.h"
#include "jobs/job.h"

namespace steerd::jobs {

// Settings of the queue that callers normally leave alone; tests shorten
// them. The defaults are the runtime's fixed settings.
struct RuntimeSettings {
  // When positive, replaces both the fetch cool-down and the fetch poll
  // interval. Start-up leaves it at zero.
  Duration poll_interval{};
  // How long a stop lets running jobs finish before it cancels their contexts.
  Duration soft_stop_timeout = std::chrono::seconds(4);
  // How long completed jobs are kept, and cancelled or discarded ones.
  Duration keep_completed = std::chrono::hours(1);
  Duration keep_failed = std::chrono::hours(24 * 7);
  // How often running jobs show they are alive, and after how long without a
  // sign a running job counts as abandoned by a process that died.
  Duration heartbeat_interval = std::chrono::seconds(5);
  Duration stale_after = std::chrono::minutes(1);
  // Where the queue writes its own key=value warning lines; empty: standard
  // error.
  std::function<void(std::string_view line)> queue_log;
  // Where the failure hook logs and the clock of its collapsing; empty: the
  // process logger and the system clock.
  FailureLog::Sink failure_sink;
  WallClock failure_clock;
};

// The job runtime: the job pool, the registered workers, periodic jobs and
// queue limits, and the running queue. One per process. Registration is valid
// only before Start; a runtime starts at most once.
class Runtime {
 public:
  // Opens the job pool (at most 3 connections, idle ones closed after a
  // minute, each replaced after 30 minutes) without migrating, proving the
  // database answers. Queue "default" has 3 workers from the start.
  static Result<std::unique_ptr<Runtime>> Open(const Context& ctx, const std::string& dsn,
                                               RuntimeSettings settings = {});

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void AddWorker(WorkerEntry worker);
  template <JobArgs T>
  void AddWorker(std::shared_ptr<Worker<T>> worker) {
    AddWorker(EraseWorker(std::move(worker)));
  }
  void AddPeriodic(PeriodicJob job);
  // Sets a queue's worker limit, replacing an earlier one.
  void AddQueue(std::string name, int workers);

  // Finalises jobs that a dead process left running (those of a process
  // that ran here and is gone, and those whose heartbeat is stale), then
  // starts fetching, the periodic jobs (those marked so are inserted at
  // once) and upkeep. The jobs do not end with the given context; only Stop
  // ends them.
  Status Start(const Context& ctx);

  // Stops fetching, lets running jobs finish for the soft-stop time, then
  // cancels their contexts and waits for them until ctx's deadline, when it
  // fails with the context's error. A job that a fetch under way when the stop
  // began has taken counts as running: it is worked, not left running in the
  // table. Closes the job pool in every case.
  Status Stop(const Context& ctx);

  // The job pool, owned by the runtime.
  std::shared_ptr<dbx::Pool> Pool() const;
  // The id under which this process runs jobs ("host/pid/uuid", then the
  // boot id, PID namespace and start time that tell, on this host, whether
  // the process still lives).
  const std::string& ClientID() const;

  struct State;

 private:
  explicit Runtime(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace steerd::jobs
