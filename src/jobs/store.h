#pragma once

// Private to the jobs module: the runtime's statements on the job table.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "dbx/dbtx.h"
#include "jobs/job.h"

namespace steerd::jobs::store {

// Takes up to limit available jobs of the queue whose time has come and marks
// them running for this client; concurrent fetchers never take the same job.
Result<std::vector<JobRow>> Fetch(const Context& ctx, dbx::DBTX& db, std::string_view queue,
                                  int limit, std::string_view client_id);

// Why an end was not recorded when the job is not running for this client
// (any more): another process finalised it, or it is gone. Writing the end
// again cannot help.
const Error& NotRunningHere();

// Ends a job this client runs as completed.
Status Complete(const Context& ctx, dbx::DBTX& db, int64_t id, std::string_view client_id);

// Ends a failed attempt: the error is appended to the job's errors, and the
// job is discarded when it has no attempts left, else retried later.
Status Failed(const Context& ctx, dbx::DBTX& db, int64_t id, std::string_view client_id,
              std::string_view error);

// Shows that this client's running jobs are alive.
Status Heartbeat(const Context& ctx, dbx::DBTX& db, const std::vector<int64_t>& ids);

// Makes scheduled and retryable jobs whose time has come available and wakes
// their queues.
Status Schedule(const Context& ctx, dbx::DBTX& db);

// A running job whose process is gone, as Rescue found it.
struct Abandoned {
  int64_t id = 0;
  std::string kind;
  std::string attempted_by;
  std::string state;  // what it became: "discarded" or "retryable"
};

// The processes, other than `self`, that the table says run jobs.
Result<std::vector<std::string>> RunningOwners(const Context& ctx, dbx::DBTX& db,
                                               std::string_view self);

// Finalises running jobs left by a process that is gone: those whose
// heartbeat is older than stale_after, and those of the clients in `gone`,
// except the jobs of the client `self`. Each gets an error entry saying so.
Result<std::vector<Abandoned>> Rescue(const Context& ctx, dbx::DBTX& db, Duration stale_after,
                                      std::string_view self,
                                      const std::vector<std::string>& gone = {});

// Removes completed jobs finalised longer ago than keep_completed, and
// cancelled or discarded ones past keep_failed; returns how many went.
Result<int64_t> Prune(const Context& ctx, dbx::DBTX& db, Duration keep_completed,
                      Duration keep_failed);

}  // namespace steerd::jobs::store
