#include "jobs/insert.h"

#include <fmt/core.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "jobs/sql.h"

namespace steerd::jobs {
namespace {

// What an insert stores beyond the caller's values.
struct Prepared {
  std::string kind;
  std::string queue;
  std::string args;  // canonical JSON text
  int max_attempts = 1;
  std::optional<int64_t> scheduled_at_ms;
  std::optional<std::string> unique_key;  // absent: not unique
};

// Characters, not bytes, as the database counts them.
size_t CharCount(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The longest kind and queue name, in characters.
constexpr size_t kMaxNameChars = 127;

Result<Prepared> Prepare(const InsertParams& job) {
  if (job.kind.empty()) return Fail(ErrorKind::kValidation, "job kind is empty");
  if (CharCount(job.kind) > kMaxNameChars) {
    return Fail(ErrorKind::kValidation,
                fmt::format("job kind is longer than {} characters", kMaxNameChars));
  }
  if (CharCount(job.opts.queue) > kMaxNameChars) {
    return Fail(ErrorKind::kValidation, fmt::format("queue name of job kind {} is longer than {} "
                                                    "characters",
                                                    job.kind, kMaxNameChars));
  }
  nlohmann::json args = nlohmann::json::object();
  if (!job.args_json.empty()) {
    args = nlohmann::json::parse(job.args_json, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
      return Fail(ErrorKind::kValidation,
                  fmt::format("arguments of job kind {} are not a JSON object", job.kind));
    }
  }
  Prepared p;
  p.kind = job.kind;
  p.queue = job.opts.queue.empty() ? std::string(kDefaultQueue) : job.opts.queue;
  // Objects keep their members sorted by name, so equal arguments written in
  // another order or spacing give the same text and so the same unique key.
  p.args = args.dump();
  p.max_attempts = job.opts.max_attempts > 0 ? job.opts.max_attempts : 1;
  if (job.opts.scheduled_at_ms > 0) p.scheduled_at_ms = job.opts.scheduled_at_ms;
  switch (job.opts.unique) {
    case UniqueBy::kNone:
      break;
    case UniqueBy::kKind:
      p.unique_key = "";
      break;
    case UniqueBy::kArgs:
      p.unique_key = p.args;
      break;
  }
  return p;
}

// The state mask of unique jobs: available, pending, retryable, running and
// scheduled (see job_state_in_bitmask for the bit of each state).
constexpr std::string_view kUniqueStates = "11110001";

// Inserts the rows of source (a VALUES list or a SELECT, in the insert's
// column order) and answers one row per job: id, inserted, and a column
// that only sends the notification. The channel is the statement's
// parameter number channel_param. The answer comes straight from RETURNING:
// wrapping the insert in a CTE to read it back cost a twentieth of a single
// insert's time.
//
// A duplicate takes the existing row through a no-op update rather than DO
// NOTHING: the update waits for and returns a row that a concurrent insert
// has just committed, which the statement's own snapshot could not see, so a
// duplicate always learns the id it collides with. xmax is 0 only on a row
// this statement inserted. RETURNING follows the order of the SELECT that
// feeds the insert, so a batch answers in the order given.
//
// A job that is not unique cannot collide: it goes in without the conflict
// clause, which would otherwise make every insert a speculative one.
std::string InsertStatement(std::string_view prelude, std::string_view source, int channel_param,
                            bool unique = true) {
  constexpr std::string_view kOnConflict = R"sql(
  ON CONFLICT (kind, unique_key)
    WHERE unique_key IS NOT NULL AND job_state_in_bitmask(unique_states, state)
    DO UPDATE SET kind = excluded.kind)sql";
  return fmt::format(R"sql({}
INSERT INTO job (kind, queue, args, max_attempts, scheduled_at, state, unique_key, unique_states)
  {}{}
  RETURNING id, xmax = 0 AS inserted,
    CASE WHEN xmax = 0 AND state = 'available' THEN pg_notify(${}, queue) IS NULL END)sql",
                     prelude, source, unique ? kOnConflict : "", channel_param);
}

// The single insert is kept plain: without prepared statements the server
// plans it on every call, and that planning is most of its cost.
constexpr std::string_view kInsertValues = R"sql(VALUES ($1, $2, $3::jsonb, $4::int,
    coalesce(to_timestamp($5::bigint / 1000.0), now()),
    CASE WHEN to_timestamp($5::bigint / 1000.0) > now() THEN 'scheduled' ELSE 'available'
    END::job_state,
    convert_to($6::text, 'UTF8'), $7::bit(8)))sql";
const std::string kInsertSQL = InsertStatement("", kInsertValues, 8);
const std::string kInsertPlainSQL = InsertStatement("", kInsertValues, 8, false);

const std::string kInsertManySQL =
    InsertStatement(R"sql(
WITH input AS (
  SELECT x.kind, x.queue, x.args, x.max_attempts, to_timestamp(x.scheduled_ms / 1000.0) AS at,
         x.ukey, x.umask, x.ord
  FROM ROWS FROM (jsonb_to_recordset($1::jsonb) AS (kind text, queue text, args jsonb,
         max_attempts int, scheduled_ms bigint, ukey text, umask text))
       WITH ORDINALITY AS x(kind, queue, args, max_attempts, scheduled_ms, ukey, umask, ord)
))sql",
                    R"sql(SELECT kind, queue, args, max_attempts, coalesce(at, now()),
         CASE WHEN at > now() THEN 'scheduled' ELSE 'available' END::job_state,
         convert_to(ukey, 'UTF8'), umask::bit(8)
  FROM input ORDER BY ord)sql",
                    2);

Result<InsertResult> ReadResult(const dbx::Row& row) {
  InsertResult r;
  bool inserted = false;
  if (auto st = row.Get(0, r.id); !st) return Fail(st.error());
  if (auto st = row.Get(1, inserted); !st) return Fail(st.error());
  r.skipped = !inserted;
  return r;
}

Result<InsertResult> InsertPrepared(const Context& ctx, dbx::DBTX& db, const Prepared& p) {
  std::optional<std::string> mask;
  if (p.unique_key) mask = std::string(kUniqueStates);
  auto row =
      db.QueryRowContext(ctx, p.unique_key ? kInsertSQL : kInsertPlainSQL,
                         dbx::Args(p.kind, p.queue, p.args, p.max_attempts, p.scheduled_at_ms,
                                   p.unique_key, mask, std::string(kInsertChannel)));
  if (!row) return Wrap(row.error(), "insert job " + p.kind);
  return ReadResult(*row);
}

}  // namespace

Result<InsertResult> InsertJob(const Context& ctx, dbx::DBTX& db, const InsertParams& job) {
  auto p = Prepare(job);
  if (!p) return Fail(p.error());
  return InsertPrepared(ctx, db, *p);
}

Result<std::vector<InsertResult>> InsertJobs(const Context& ctx, dbx::DBTX& db,
                                             const std::vector<InsertParams>& jobs) {
  std::vector<InsertResult> out(jobs.size());
  if (jobs.empty()) return out;
  // A batch may not touch one row twice, so a job equal to an earlier one of
  // the batch is answered from that one instead of being sent.
  std::map<std::pair<std::string, std::string>, size_t> first_of;
  std::vector<std::pair<size_t, size_t>> repeats;  // (index, index of its equal)
  std::vector<size_t> sent;
  nlohmann::json batch = nlohmann::json::array();
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto p = Prepare(jobs[i]);
    if (!p) return Fail(p.error());
    if (p->unique_key) {
      auto [it, fresh] = first_of.emplace(std::make_pair(p->kind, *p->unique_key), i);
      if (!fresh) {
        repeats.emplace_back(i, it->second);
        continue;
      }
    }
    nlohmann::json j = {{"kind", p->kind},
                        {"queue", p->queue},
                        {"args", nlohmann::json::parse(p->args)},
                        {"max_attempts", p->max_attempts}};
    j["scheduled_ms"] = p->scheduled_at_ms ? nlohmann::json(*p->scheduled_at_ms) : nullptr;
    j["ukey"] = p->unique_key ? nlohmann::json(*p->unique_key) : nullptr;
    j["umask"] = p->unique_key ? nlohmann::json(kUniqueStates) : nullptr;
    batch.push_back(std::move(j));
    sent.push_back(i);
  }
  auto rows =
      db.QueryContext(ctx, kInsertManySQL, dbx::Args(batch.dump(), std::string(kInsertChannel)));
  if (!rows) return Wrap(rows.error(), "insert jobs");
  if (rows->Size() != static_cast<int>(sent.size())) {
    return Fail(
        fmt::format("insert jobs: {} rows returned for {} jobs", rows->Size(), sent.size()));
  }
  for (size_t k = 0; k < sent.size(); ++k) {
    auto r = ReadResult(rows->At(static_cast<int>(k)));
    if (!r) return Wrap(r.error(), "insert jobs");
    out[sent[k]] = *r;
  }
  for (auto [i, first] : repeats) out[i] = InsertResult{out[first].id, true};
  return out;
}

// Most single inserts one shared round trip carries.
constexpr size_t kMaxShared = 500;

struct Inserter::Rounds {
  struct Waiter {
    const InsertParams* job;  // valid while the caller waits (copied into a batch)
    InsertParams copy;
    Prepared prepared;  // of copy
    std::optional<Context::Clock::time_point> deadline;
    std::optional<Result<InsertResult>> out;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;  // a round trip is on its way
  std::deque<std::shared_ptr<Waiter>> queue;
};

namespace {

// How long a shared round trip may take at most.
constexpr auto kRoundTripBound = std::chrono::seconds(10);

bool DeadlineAfter(const std::optional<Context::Clock::time_point>& a,
                   const std::optional<Context::Clock::time_point>& b) {
  if (!a) return b.has_value();
  return b && *a > *b;
}

}  // namespace

Inserter::Inserter(std::shared_ptr<dbx::DBTX> db)
    : db_(std::move(db)), rounds_(std::make_unique<Rounds>()) {}

Inserter::~Inserter() = default;

// Callers share round trips; each waits at most until its own deadline. The
// caller that runs a round trip takes along only jobs whose callers may wait
// as long as it may, so that it never outlasts its own deadline; a caller
// whose deadline passes while its job is under way leaves, and the job's
// outcome is dropped.
Result<InsertResult> Inserter::Insert(const Context& ctx, const InsertParams& job) const {
  // Refused input fails alone instead of failing a shared batch.
  auto prepared = Prepare(job);
  if (!prepared) return Fail(prepared.error());
  Rounds& r = *rounds_;
  auto self = std::make_shared<Rounds::Waiter>();
  self->copy = job;
  self->prepared = std::move(*prepared);
  self->job = &self->copy;
  self->deadline = ctx.Deadline();
  std::unique_lock lock(r.mu);
  r.queue.push_back(self);
  while (!self->out) {
    if (auto st = ctx.Check(); !st) {
      auto it = std::find(r.queue.begin(), r.queue.end(), self);
      if (it != r.queue.end()) r.queue.erase(it);
      return Wrap(st.error(), "insert job");
    }
    if (r.busy) {
      // Woken by the round trip's end; the slice notices cancellation.
      r.cv.wait_for(lock, std::chrono::milliseconds(50));
      continue;
    }
    r.busy = true;
    std::vector<std::shared_ptr<Rounds::Waiter>> batch;
    for (auto it = r.queue.begin(); it != r.queue.end() && batch.size() < kMaxShared;) {
      if (*it == self || !DeadlineAfter((*it)->deadline, self->deadline)) {
        batch.push_back(*it);
        it = r.queue.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    auto bound = Context::Clock::now() + kRoundTripBound;
    if (self->deadline && *self->deadline < bound) bound = *self->deadline;
    Context own = Context::WithDeadline(Context::Background(), bound);
    std::vector<Result<InsertResult>> results;
    if (batch.size() == 1) {
      results.push_back(InsertPrepared(own, *db_, batch[0]->prepared));
    } else {
      std::vector<InsertParams> jobs;
      jobs.reserve(batch.size());
      for (const auto& w : batch) jobs.push_back(*w->job);
      auto all = InsertJobs(own, *db_, jobs);
      for (size_t i = 0; i < batch.size(); ++i) {
        results.push_back(all ? Result<InsertResult>((*all)[i])
                              : Result<InsertResult>(std::unexpected(all.error())));
      }
    }
    lock.lock();
    for (size_t i = 0; i < batch.size(); ++i) batch[i]->out = std::move(results[i]);
    r.busy = false;
    r.cv.notify_all();
  }
  return std::move(*self->out);
}

std::shared_ptr<Inserter> NewInserter(std::shared_ptr<dbx::Pool> pool) {
  return std::make_shared<Inserter>(std::move(pool));
}

}  // namespace steerd::jobs
