#pragma once

#include <memory>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "dbx/dbtx.h"
#include "dbx/pool.h"
#include "jobs/job.h"

namespace steerd::jobs {

// Inserts one job in one statement. A unique job whose equal is available,
// pending, retryable, running or scheduled is not inserted: the result names
// the existing job with skipped set. Arguments that are not a JSON object
// fail with a validation error. Workers waiting on the job's queue are woken
// when the statement commits.
Result<InsertResult> InsertJob(const Context& ctx, dbx::DBTX& db, const InsertParams& job);

// Inserts many jobs in one statement, results in the order given. A job equal
// to an earlier one of the same batch reports that one's id as skipped.
Result<std::vector<InsertResult>> InsertJobs(const Context& ctx, dbx::DBTX& db,
                                             const std::vector<InsertParams>& jobs);

// An insert-only client of the queue on a pool: it runs no workers and may be
// used before the runtime starts, from any thread.
//
// Single inserts that arrive while another is on its way to the server are
// sent together as one batch on the next round trip, so concurrent callers
// share statements instead of queueing for them; an insert that finds
// nothing on its way is sent at once, alone, under the caller's context. A
// shared round trip runs under a bound of its own (10 seconds), and a
// database failure of it is every member's failure.
class Inserter {
 public:
  explicit Inserter(std::shared_ptr<dbx::DBTX> db);
  ~Inserter();
  Inserter(const Inserter&) = delete;
  Inserter& operator=(const Inserter&) = delete;

  Result<InsertResult> Insert(const Context& ctx, const InsertParams& job) const;
  Result<std::vector<InsertResult>> InsertMany(const Context& ctx,
                                               const std::vector<InsertParams>& jobs) const {
    return InsertJobs(ctx, *db_, jobs);
  }
  template <JobArgs T>
  Result<InsertResult> Insert(const Context& ctx, const T& args,
                              std::optional<InsertOpts> opts = std::nullopt) const {
    return Insert(ctx, MakeInsert(args, opts));
  }

  struct Rounds;

 private:
  std::shared_ptr<dbx::DBTX> db_;
  std::unique_ptr<Rounds> rounds_;
};

// An insert-only client on the given pool (start-up passes the control pool).
std::shared_ptr<Inserter> NewInserter(std::shared_ptr<dbx::Pool> pool);

}  // namespace steerd::jobs
