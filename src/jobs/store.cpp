/*
 * Moves rows of the job table through their states with SQL run on the connection the caller
 * passes in. Fetch turns available jobs into running ones, Complete and Failed record how an
 * attempt ended, and Schedule makes waiting jobs available again. Heartbeat keeps a running row
 * fresh, Rescue takes over rows whose owner has gone, and Prune deletes old finalised ones. The
 * state and attempted_by columns are the shared state: an end is recorded only while the row is
 * still running under the same client.
 */
#include "jobs/store.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "jobs/sql.h"

namespace steerd::jobs::store {
namespace {

// An interval literal for a statement parameter: whole milliseconds.
std::string Millis(Duration d) {
  // Fractions of a millisecond are cut off. The statements cast the text to bigint and divide by
  // 1000.0, so 1.5 seconds travels as "1500" and becomes 1.5 again; an integer division would lose
  // the half.
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Complete and Failed wrap this when their UPDATE matches no row, which keeps a lost job distinct
// from a database error. The static local lives as long as the process, so the returned reference
// stays valid.
const Error& NotRunningHere() {
  static const Error e = Sentinel("no longer running here");
  return e;
}

Result<std::vector<JobRow>> Fetch(const Context& ctx, dbx::DBTX& db, std::string_view queue,
                                  int limit, std::string_view client_id) {
  // The CTE locks its picks, and SKIP LOCKED makes a concurrent fetcher pass over them instead of
  // waiting. The attempt is counted here, not at the end, so a job whose process dies has still
  // used one up. The coalesce keeps the time of the first attempt across retries.
  auto rows = db.QueryContext(ctx, R"sql(
WITH picked AS (
  SELECT id FROM job
  WHERE state = 'available' AND queue = $1 AND scheduled_at <= now()
  ORDER BY scheduled_at, id
  LIMIT $2
  FOR UPDATE SKIP LOCKED
)
UPDATE job SET state = 'running', attempt = job.attempt + 1,
       attempted_at = coalesce(job.attempted_at, now()), attempted_by = $3, heartbeat_at = now()
FROM picked WHERE job.id = picked.id
RETURNING job.id, job.kind, job.queue, job.args::text, job.attempt, job.max_attempts,
          (extract(epoch FROM job.created_at) * 1000)::bigint)sql",
                              dbx::Args(queue, limit, client_id));
  if (!rows) return Wrap(rows.error(), "fetch jobs");
  std::vector<JobRow> out;
  for (int i = 0; i < rows->Size(); ++i) {
    JobRow j;
    int32_t attempt = 0;
    int32_t max_attempts = 0;
    if (auto st = rows->At(i).Scan(j.id, j.kind, j.queue, j.args_json, attempt, max_attempts,
                                   j.created_at_ms);
        !st) {
      return Wrap(st.error(), "fetch jobs");
    }
    j.attempt = attempt;
    j.max_attempts = max_attempts;
    out.push_back(std::move(j));
  }
  // Oldest first, as they were picked.
  std::sort(out.begin(), out.end(), [](const JobRow& a, const JobRow& b) { return a.id < b.id; });
  return out;
}

Status Complete(const Context& ctx, dbx::DBTX& db, int64_t id, std::string_view client_id) {
  auto n = db.ExecContext(ctx, R"sql(
UPDATE job SET state = 'completed', finalized_at = now()
WHERE id = $1 AND state = 'running' AND attempted_by = $2)sql",
                          dbx::Args(id, client_id));
  if (!n) return Wrap(n.error(), fmt::format("complete job {}", id));
  // Zero rows means the job is gone, no longer running or held by another client, for example
  // after Rescue made it retryable.
  if (*n == 0) return Fail(NotRunningHere().Wrap(fmt::format("complete job {}", id)));
  return {};
}

// Fetch has already counted this attempt, so with max_attempts 3 the first failure waits 1 second,
// the second 16, and the third discards the job. The CASE for finalized_at has no ELSE and gives
// NULL for a retry, which keeps the row out of Prune's reach.
Status Failed(const Context& ctx, dbx::DBTX& db, int64_t id, std::string_view client_id,
              std::string_view error) {
  // Retries back off by the fourth power of the attempt, in seconds.
  auto n = db.ExecContext(ctx, R"sql(
UPDATE job SET
  state = CASE WHEN attempt >= max_attempts THEN 'discarded' ELSE 'retryable' END::job_state,
  finalized_at = CASE WHEN attempt >= max_attempts THEN now() END,
  scheduled_at = CASE WHEN attempt >= max_attempts THEN scheduled_at
                      ELSE now() + make_interval(secs => power(attempt, 4)) END,
  errors = errors || jsonb_build_array(jsonb_build_object(
             'at', now(), 'attempt', attempt, 'error', $3::text))
WHERE id = $1 AND state = 'running' AND attempted_by = $2)sql",
                          dbx::Args(id, client_id, ValidUtf8(error)));
  if (!n) return Wrap(n.error(), fmt::format("record failure of job {}", id));
  if (*n == 0) return Fail(NotRunningHere().Wrap(fmt::format("record failure of job {}", id)));
  return {};
}

Status Heartbeat(const Context& ctx, dbx::DBTX& db, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  // The ids travel as one JSON array such as [3,7], so the statement text is the same for any
  // number of jobs. Ids that have ended meanwhile fail the state test and are left alone.
  nlohmann::json list = ids;
  auto n = db.ExecContext(ctx, R"sql(
UPDATE job SET heartbeat_at = now()
WHERE state = 'running' AND id IN (SELECT value::bigint FROM jsonb_array_elements_text($1::jsonb)))sql",
                          dbx::Args(list.dump()));
  if (!n) return Wrap(n.error(), "job heartbeat");
  return {};
}

// Fetch looks only at available rows, so a retryable job stays idle until this has run. DISTINCT
// sends one notification per queue, however many of its jobs came due. PostgreSQL delivers
// notifications at commit, when the new state is visible to the fetchers they wake.
Status Schedule(const Context& ctx, dbx::DBTX& db) {
  auto rows = db.QueryContext(ctx, R"sql(
WITH due AS (
  UPDATE job SET state = 'available'
  WHERE state IN ('scheduled', 'retryable') AND scheduled_at <= now()
  RETURNING queue
)
SELECT count(*) FROM (SELECT pg_notify($1, q) FROM (SELECT DISTINCT queue AS q FROM due) d) n)sql",
                              dbx::Args(std::string(kInsertChannel)));
  if (!rows) return Wrap(rows.error(), "schedule jobs");
  return {};
}

Result<std::vector<std::string>> RunningOwners(const Context& ctx, dbx::DBTX& db,
                                               std::string_view self) {
  auto rows = db.QueryContext(ctx, R"sql(
SELECT DISTINCT attempted_by FROM job
WHERE state = 'running' AND attempted_by IS NOT NULL AND attempted_by <> $1)sql",
                              dbx::Args(std::string(self)));
  if (!rows) return Wrap(rows.error(), "list running job owners");
  std::vector<std::string> out;
  // The query leaves out NULL owners, so there is a text to read in every row.
  for (int i = 0; i < rows->Size(); ++i) out.emplace_back(rows->At(i).Text(0));
  return out;
}

// A job is retried without back-off, or discarded if the lost attempt was its last. IS DISTINCT
// FROM counts a NULL owner as different from self, where a plain <> would give NULL and leave such
// a row running forever. Jobs of self are spared even with a stale heartbeat.
Result<std::vector<Abandoned>> Rescue(const Context& ctx, dbx::DBTX& db, Duration stale_after,
                                      std::string_view self, const std::vector<std::string>& gone) {
  nlohmann::json gone_list = gone;
  auto rows = db.QueryContext(ctx, R"sql(
UPDATE job SET
  state = CASE WHEN attempt >= max_attempts THEN 'discarded' ELSE 'retryable' END::job_state,
  finalized_at = CASE WHEN attempt >= max_attempts THEN now() END,
  scheduled_at = now(),
  errors = errors || jsonb_build_array(jsonb_build_object(
             'at', now(), 'attempt', attempt,
             'error', 'job abandoned: the process running it (' || coalesce(attempted_by, 'unknown')
                      || ') stopped before it ended'))
WHERE state = 'running'
  AND (heartbeat_at IS NULL
       OR heartbeat_at < now() - make_interval(secs => $1::bigint / 1000.0)
       OR attempted_by IN (SELECT value FROM jsonb_array_elements_text($3::jsonb)))
  AND attempted_by IS DISTINCT FROM $2
RETURNING id, kind, coalesce(attempted_by, ''), state::text)sql",
                              dbx::Args(Millis(stale_after), std::string(self), gone_list.dump()));
  if (!rows) return Wrap(rows.error(), "rescue abandoned jobs");
  std::vector<Abandoned> out;
  for (int i = 0; i < rows->Size(); ++i) {
    Abandoned a;
    // RETURNING yields the updated row, so state is the new one, while attempted_by still names
    // the old owner.
    if (auto st = rows->At(i).Scan(a.id, a.kind, a.attempted_by, a.state); !st) {
      return Wrap(st.error(), "rescue abandoned jobs");
    }
    out.push_back(std::move(a));
  }
  return out;
}

Result<int64_t> Prune(const Context& ctx, dbx::DBTX& db, Duration keep_completed,
                      Duration keep_failed) {
  // The age runs from finalized_at, so a job that waited long before it ended is still kept for
  // the full period.
  auto n = db.ExecContext(ctx, R"sql(
DELETE FROM job
WHERE (state = 'completed' AND finalized_at < now() - make_interval(secs => $1::bigint / 1000.0))
   OR (state IN ('cancelled', 'discarded')
       AND finalized_at < now() - make_interval(secs => $2::bigint / 1000.0)))sql",
                          dbx::Args(Millis(keep_completed), Millis(keep_failed)));
  if (!n) return Wrap(n.error(), "prune jobs");
  return *n;
}

}  // namespace steerd::jobs::store
