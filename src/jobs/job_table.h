#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "dbx/dbtx.h"

namespace steerd::jobs {

// One job as the job table holds it, for callers that report on jobs.
struct JobInfo {
  int64_t id = 0;
  std::string kind;
  std::string state;  // "available", "running", "completed", ...
  int64_t created_at_ms = 0;
  std::optional<int64_t> attempted_at_ms;  // first attempt; absent while never run
  std::optional<int64_t> finalized_at_ms;  // absent until completed, cancelled or discarded
  std::vector<std::string> errors;         // the "error" text of each failed attempt, oldest first
};

// The highest id among the running jobs of a kind; 0 when none runs.
Result<int64_t> HighestRunningJobID(const Context& ctx, dbx::DBTX& db, std::string_view kind);

// The job with that id and kind; an error of kind kNotFound when there is no
// such job (also when it has been removed already).
Result<JobInfo> LookupJob(const Context& ctx, dbx::DBTX& db, int64_t id, std::string_view kind);

}  // namespace steerd::jobs
