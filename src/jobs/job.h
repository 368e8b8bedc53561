#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"

namespace steerd::jobs {

// The queue every job runs on unless its options name another.
inline constexpr std::string_view kDefaultQueue = "default";

// Which jobs count as equal to a new one while any of them is available,
// pending, retryable, running or scheduled; a completed, cancelled or
// discarded job blocks nothing.
enum class UniqueBy {
  kNone,  // every insert makes a job
  kKind,  // any job of the same kind is equal
  kArgs,  // equal only with the same kind and equal arguments
};

// How a job is inserted. Zero values take the queue's defaults.
struct InsertOpts {
  std::string queue;     // empty: "default"
  int max_attempts = 0;  // 0 or less: one attempt (a failure is final)
  UniqueBy unique = UniqueBy::kNone;
  int64_t scheduled_at_ms = 0;  // Unix milliseconds; 0 or past: run now
};

// One job to insert: its kind, its arguments as JSON text (an object; empty
// text means {}) and its options.
struct InsertParams {
  std::string kind;
  std::string args_json;
  InsertOpts opts;
};

// What an insert did: the id of the new job, or of the existing equal job
// with skipped set.
struct InsertResult {
  int64_t id = 0;
  bool skipped = false;
};

// A job as a worker receives it.
struct JobRow {
  int64_t id = 0;
  std::string kind;
  std::string queue;
  std::string args_json;  // the stored arguments as JSON text
  int attempt = 0;        // this attempt, from 1
  int max_attempts = 0;
  int64_t created_at_ms = 0;
};

// The arguments record of a job kind: a kind name and a JSON form. A record
// may also offer InsertOpts() with the kind's own insert options.
template <typename T>
concept JobArgs = requires(const T& a, std::string_view json) {
  { a.Kind() } -> std::convertible_to<std::string_view>;
  { a.ToJSON() } -> std::convertible_to<std::string>;
  { T::FromJSON(json) } -> std::same_as<Result<T>>;
};

// The kind's own options of an arguments record, or the defaults.
template <JobArgs T>
InsertOpts KindOpts(const T& args) {
  if constexpr (requires {
                  { args.InsertOpts() } -> std::convertible_to<InsertOpts>;
                }) {
    return args.InsertOpts();
  } else {
    return {};
  }
}

// The insert of a typed job: explicit options replace the kind's own.
template <JobArgs T>
InsertParams MakeInsert(const T& args, std::optional<InsertOpts> opts = std::nullopt) {
  return InsertParams{std::string(args.Kind()), args.ToJSON(), opts ? *opts : KindOpts(args)};
}

template <JobArgs T>
struct Job {
  JobRow row;
  T args;
};

// Does the work of one kind. Work runs on a worker thread of the kind's
// queue; the context is cancelled when the runtime stops past its soft-stop
// time. An error ends the attempt as failed and is recorded on the job.
template <JobArgs T>
class Worker {
 public:
  virtual ~Worker() = default;
  virtual Status Work(const Context& ctx, const Job<T>& job) = 0;
};

// A worker with its arguments type erased, as the runtime holds it.
struct WorkerEntry {
  std::string kind;
  std::function<Status(const Context&, const JobRow&)> work;
};

template <JobArgs T>
WorkerEntry EraseWorker(std::shared_ptr<Worker<T>> worker) {
  std::string kind(T{}.Kind());
  return WorkerEntry{kind, [worker, kind](const Context& ctx, const JobRow& row) -> Status {
                       auto args = T::FromJSON(row.args_json);
                       if (!args) return Wrap(args.error(), "decode " + kind + " arguments");
                       return worker->Work(ctx, Job<T>{row, std::move(*args)});
                     }};
}

// A job inserted on a fixed interval. Its constructor returns the job to
// insert; with run_on_start it is also inserted as soon as the runtime starts.
struct PeriodicJob {
  Duration interval{};
  std::function<InsertParams()> make;
  bool run_on_start = false;
};

// A periodic job of a typed kind; the constructor's record is inserted with
// the kind's own options.
template <JobArgs T>
PeriodicJob Periodic(Duration interval, std::function<T()> make, bool run_on_start) {
  return PeriodicJob{interval, [make] { return MakeInsert(make()); }, run_on_start};
}

}  // namespace steerd::jobs
