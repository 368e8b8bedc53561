/*
 * Reads the job table for reports: one query finds the highest running id of a kind, the other
 * loads a single job with its failure texts.
 */
#include "jobs/job_table.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

namespace steerd::jobs {

Result<int64_t> HighestRunningJobID(const Context& ctx, dbx::DBTX& db, std::string_view kind) {
  // An aggregate without GROUP BY returns a row even when no job matches; its maximum is then
  // null, which coalesce turns into 0.
  auto row = db.QueryRowContext(
      ctx, "SELECT coalesce(max(id), 0) FROM job WHERE kind = $1 AND state = 'running'",
      dbx::Args(kind));
  if (!row) return Wrap(row.error(), "read running jobs");
  int64_t id = 0;
  if (auto st = row->Scan(id); !st) return Fail(st.error());
  return id;
}

Result<JobInfo> LookupJob(const Context& ctx, dbx::DBTX& db, int64_t id, std::string_view kind) {
  // Without failed attempts jsonb_agg yields null, so the outer coalesce supplies '[]'; an entry
  // lacking "error" becomes an empty string rather than null.
  auto row = db.QueryRowContext(ctx, R"sql(
SELECT id, kind, state::text,
       (extract(epoch FROM created_at) * 1000)::bigint,
       (extract(epoch FROM attempted_at) * 1000)::bigint,
       (extract(epoch FROM finalized_at) * 1000)::bigint,
       coalesce((SELECT jsonb_agg(coalesce(e->>'error', '') ORDER BY i)
                 FROM jsonb_array_elements(errors) WITH ORDINALITY AS t(e, i)),
                '[]')::text
FROM job WHERE id = $1 AND kind = $2)sql",
                                dbx::Args(id, kind));
  if (!row) {
    if (row.error().Is(ErrorKind::kNoRows)) {
      return Fail(ErrorKind::kNotFound, fmt::format("job {} of kind {}", id, kind));
    }
    return Wrap(row.error(), "read job");
  }
  JobInfo info;
  std::string errors;
  if (auto st = row->Scan(info.id, info.kind, info.state, info.created_at_ms, info.attempted_at_ms,
                          info.finalized_at_ms, errors);
      !st) {
    return Fail(st.error());
  }
  // Exceptions are off here: unparsable text gives a discarded value, which is not an array, so
  // the error list stays empty.
  auto list = nlohmann::json::parse(errors, nullptr, false);
  if (list.is_array()) {
    for (const auto& e : list) {
      if (e.is_string()) info.errors.push_back(e.get<std::string>());
    }
  }
  return info;
}

}  // namespace steerd::jobs
