#include "jobs/runtime.h"

#include <fmt/chrono.h>
#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/id.h"
#include "core/quote.h"
#include "dbx/open.h"
#include "jobs/listener.h"
#include "jobs/owner.h"
#include "jobs/store.h"

namespace steerd::jobs {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The queue's defaults where the runtime does not set its own.
constexpr Duration kDefaultFetchCooldown = std::chrono::milliseconds(5);
constexpr Duration kDefaultFetchPoll = std::chrono::seconds(1);
constexpr Duration kUpkeepTick = std::chrono::seconds(1);
constexpr Duration kRescueEvery = std::chrono::seconds(30);
constexpr Duration kPruneEvery = std::chrono::minutes(1);
// Bound on each of the queue's own statements.
constexpr Duration kStatementTimeout = std::chrono::seconds(10);

Context StatementContext() {
  return Context::WithTimeout(Context::Background(), kStatementTimeout);
}

// A job that has ended, with its error, as it is to be recorded.
struct JobEnd {
  JobRow job;
  std::optional<Error> err;
};

struct QueueState {
  std::string name;
  int limit = 1;
  int idle = 0;  // workers waiting for a job
  std::deque<JobRow> pending;
  bool wake = false;
  // An insert's notification arrived: the next fetch skips the cool-down.
  bool notified = false;
  // A fetch is on its way: the jobs it returns are already running in the
  // table, so the workers waiting for them must not leave on a stop.
  bool fetching = false;
  // The queue's fetcher and its workers each wait on their own, so that an
  // insert's notification wakes the one thread that fetches, and a fetch
  // only the workers it is for: every thread of the runtime woken for each
  // would take the lock in turn before the job could start.
  std::condition_variable fetcher;
  std::condition_variable workers;
};

}  // namespace

struct Runtime::State {
  std::string dsn;
  RuntimeSettings settings;
  std::shared_ptr<dbx::Pool> pool;
  Owner self;
  std::string client_id;
  std::map<std::string, WorkerEntry> workers;
  std::vector<PeriodicJob> periodic;
  std::map<std::string, int> limits;
  std::unique_ptr<FailureLog> hook;
  // The parent of every job's context: not derived from Start's context, so
  // only Stop cancels the jobs.
  Context jobs_ctx = Context::WithCancel(Context::Background());

  std::mutex mu;
  // What waits for a stop, or for the workers to end; the queues' threads
  // wait on their queue's own.
  std::condition_variable cv;
  bool started = false;
  bool stopping = false;
  bool stopped = false;
  std::map<std::string, std::unique_ptr<QueueState>> queues;
  std::set<int64_t> running;  // jobs fetched whose end is not yet recorded
  // Ends the database did not take when their jobs ended, oldest first.
  // Their jobs stay in running, so their heartbeats go on and no other
  // process takes them for abandoned.
  std::deque<JobEnd> unrecorded;
  int live_workers = 0;  // worker threads not yet exited
  std::vector<std::thread> service_threads;
  std::vector<std::thread> worker_threads;
  std::unique_ptr<Listener> listener;

  using Attrs = std::vector<std::pair<std::string, std::string>>;

  // The queue's own lines: key=value text, warnings and errors only, without
  // the process logger's date prefix.
  void Log(std::string_view level, std::string_view msg, const Attrs& attrs) {
    auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    std::string line =
        fmt::format("time={:%Y-%m-%dT%H:%M:%S}Z level={} msg={}", now, level, Quote(msg));
    for (const auto& [k, v] : attrs) {
      bool plain = !v.empty() && v.find_first_of(" \"=\\\n\t") == std::string::npos;
      line += fmt::format(" {}={}", k, plain ? v : Quote(v));
    }
    if (settings.queue_log) {
      settings.queue_log(line);
    } else {
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }

  void Warn(std::string_view msg, const Error& err, Attrs attrs = {}) {
    attrs.emplace_back("error", err.Message());
    Log("WARN", msg, attrs);
  }

  // An insert's notification (empty queue: any queue may have missed one).
  void Notified(std::string_view queue) {
    std::lock_guard lock(mu);
    for (auto& [name, q] : queues) {
      if (queue.empty() || name == queue) {
        q->wake = q->notified = true;
        q->fetcher.notify_one();
      }
    }
  }

  Duration FetchCooldown() const {
    return settings.poll_interval > Duration::zero() ? settings.poll_interval
                                                     : kDefaultFetchCooldown;
  }
  Duration FetchPoll() const {
    return settings.poll_interval > Duration::zero() ? settings.poll_interval : kDefaultFetchPoll;
  }

  // A job counts as abandoned when its heartbeat is stale, or, at start,
  // when its owner ran on this host in this PID namespace since this boot
  // and its process is certainly gone (a kill and a restart): waiting for the
  // heartbeat would block every insert of the kind meanwhile. An owner this
  // process cannot judge (elsewhere, another namespace, an older record) is
  // left to the heartbeat. This process's own jobs are never taken: their
  // heartbeats lapse during a database outage while they still run.
  Status RescueAbandoned(const Context& ctx, bool judge_owners) {
    std::vector<std::string> gone;
    if (judge_owners) {
      auto owners = store::RunningOwners(ctx, *pool, client_id);
      if (!owners) return Fail(owners.error());
      for (const auto& text : *owners) {
        auto owner = Owner::Parse(text);
        if (owner && OwnerGone(*owner, self)) gone.push_back(text);
      }
    }
    auto rescued = store::Rescue(ctx, *pool, settings.stale_after, client_id, gone);
    if (!rescued) return Fail(rescued.error());
    for (const auto& a : *rescued) {
      Log("WARN", "finalised a job abandoned by a process that stopped",
          {{"job_id", std::to_string(a.id)},
           {"kind", a.kind},
           {"attempted_by", a.attempted_by},
           {"state", a.state}});
    }
    return {};
  }

  // Records a job's end in the table.
  Status Record(const Context& parent, const JobEnd& end) {
    Context ctx = Context::WithTimeout(parent, kStatementTimeout);
    return end.err ? store::Failed(ctx, *pool, end.job.id, client_id, end.err->Message())
                   : store::Complete(ctx, *pool, end.job.id, client_id);
  }

  // Whether writing the end again may still land it.
  static bool Retryable(const Error& err) { return !err.IsSentinel(store::NotRunningHere()); }

  // Writes the ends the database did not take, oldest first, until one still
  // fails: the database is most likely away for the others too.
  void RecordUnrecorded(const Context& ctx) {
    for (;;) {
      JobEnd end;
      {
        std::lock_guard lock(mu);
        if (unrecorded.empty()) return;
        end = unrecorded.front();
      }
      auto st = Record(ctx, end);
      if (!st && Retryable(st.error())) return;
      std::lock_guard lock(mu);
      unrecorded.pop_front();
      running.erase(end.job.id);
    }
  }

  // Runs the job and records its end; the end when the database did not
  // take it, to be written again until it lands or the process stops. A job
  // left "running" would block every later insert of its kind as a duplicate.
  std::optional<JobEnd> RunJob(const JobRow& job) {
    Context ctx = Context::WithCancel(jobs_ctx);
    Status st;
    auto it = workers.find(job.kind);
    if (it == workers.end()) {
      st = Fail("no worker registered for job kind " + job.kind);
    } else {
      try {
        st = it->second.work(ctx, job);
      } catch (const std::exception& e) {
        st = Fail(fmt::format("job worker threw: {}", e.what()));
      } catch (...) {
        st = Fail("job worker threw an unknown exception");
      }
    }
    std::optional<Error> err;
    if (!st) err = st.error();
    JobEnd end{job, hook->WorkEnd(ctx, job, std::move(err))};
    Status recorded = Record(Context::Background(), end);
    if (recorded) return std::nullopt;
    const bool retry = Retryable(recorded.error());
    Warn(retry ? "cannot record the end of a job yet; trying again"
               : "cannot record the end of a job",
         recorded.error(), {{"job_id", std::to_string(job.id)}, {"kind", job.kind}});
    if (!retry) return std::nullopt;
    return end;
  }

  void WorkerLoop(QueueState& q) {
    std::unique_lock lock(mu);
    for (;;) {
      ++q.idle;
      q.fetcher.notify_one();
      q.workers.wait(lock, [&] { return !q.pending.empty() || (stopping && !q.fetching); });
      --q.idle;
      if (q.pending.empty()) break;
      JobRow job = std::move(q.pending.front());
      q.pending.pop_front();
      lock.unlock();
      auto unwritten = RunJob(job);
      lock.lock();
      if (unwritten) {
        unrecorded.push_back(std::move(*unwritten));
      } else {
        running.erase(job.id);
      }
    }
    --live_workers;
    cv.notify_all();
  }

  void FetchLoop(QueueState& q) {
    auto last_fetch = SteadyClock::time_point{};
    std::unique_lock lock(mu);
    for (;;) {
      q.fetcher.wait(lock, [&] { return stopping || q.idle > static_cast<int>(q.pending.size()); });
      if (stopping) break;
      q.fetcher.wait_until(lock, last_fetch + FetchPoll(), [&] { return stopping || q.wake; });
      if (stopping) break;
      // A job just inserted is fetched at once; the cool-down spaces the
      // fetches that only the poll or a full batch asked for.
      auto earliest = last_fetch + FetchCooldown();
      if (!q.notified && SteadyClock::now() < earliest) {
        q.fetcher.wait_until(lock, earliest, [&] { return stopping || q.notified; });
        if (stopping) break;
      }
      int free = q.idle - static_cast<int>(q.pending.size());
      if (free <= 0) continue;
      q.wake = q.notified = false;
      q.fetching = true;
      lock.unlock();
      auto rows = store::Fetch(StatementContext(), *pool, q.name, free, client_id);
      last_fetch = SteadyClock::now();
      lock.lock();
      q.fetching = false;
      q.workers.notify_all();
      if (!rows) {
        Warn("cannot fetch jobs", rows.error(), {{"queue", q.name}});
        continue;
      }
      for (auto& r : *rows) {
        running.insert(r.id);
        q.pending.push_back(std::move(r));
      }
      // A full batch means more may be waiting.
      if (static_cast<int>(rows->size()) == free) q.wake = true;
      q.workers.notify_all();
    }
  }

  void Insert(const PeriodicJob& job) {
    auto r = InsertJob(StatementContext(), *pool, job.make());
    if (!r) Warn("cannot insert periodic job", r.error());
  }

  void PeriodicLoop() {
    auto now = SteadyClock::now();
    std::vector<SteadyClock::time_point> next(periodic.size(), SteadyClock::time_point::max());
    for (size_t i = 0; i < periodic.size(); ++i) {
      if (periodic[i].run_on_start) Insert(periodic[i]);
      if (periodic[i].interval > Duration::zero()) next[i] = now + periodic[i].interval;
    }
    std::unique_lock lock(mu);
    while (!stopping) {
      auto first = SteadyClock::time_point::max();
      for (auto t : next) first = std::min(first, t);
      if (first == SteadyClock::time_point::max()) {
        cv.wait(lock, [&] { return stopping; });
      } else {
        cv.wait_until(lock, first, [&] { return stopping; });
      }
      if (stopping) break;
      lock.unlock();
      now = SteadyClock::now();
      for (size_t i = 0; i < periodic.size(); ++i) {
        if (next[i] > now) continue;
        Insert(periodic[i]);
        next[i] += periodic[i].interval;
        if (next[i] <= now) next[i] = now + periodic[i].interval;
      }
      lock.lock();
    }
  }

  void UpkeepLoop() {
    auto now = SteadyClock::now();
    auto next_heartbeat = now + settings.heartbeat_interval;
    const Duration rescue_every = std::min<Duration>(kRescueEvery, settings.stale_after / 2);
    auto next_rescue = now + rescue_every;
    auto next_prune = now;
    Duration tick = std::min(kUpkeepTick, FetchPoll());
    std::unique_lock lock(mu);
    while (!stopping) {
      cv.wait_for(lock, tick, [&] { return stopping; });
      if (stopping) break;
      std::vector<int64_t> ids(running.begin(), running.end());
      lock.unlock();
      now = SteadyClock::now();
      if (auto st = store::Schedule(StatementContext(), *pool); !st) {
        Warn("cannot schedule jobs", st.error());
      }
      RecordUnrecorded(Context::Background());
      if (now >= next_heartbeat) {
        next_heartbeat = now + settings.heartbeat_interval;
        if (auto st = store::Heartbeat(StatementContext(), *pool, ids); !st) {
          Warn("cannot record job heartbeats", st.error());
        }
      }
      if (now >= next_rescue) {
        next_rescue = now + rescue_every;
        if (auto st = RescueAbandoned(StatementContext(), false); !st) {
          Warn("cannot rescue abandoned jobs", st.error());
        }
      }
      if (now >= next_prune) {
        next_prune = now + kPruneEvery;
        auto n =
            store::Prune(StatementContext(), *pool, settings.keep_completed, settings.keep_failed);
        if (!n) Warn("cannot prune jobs", n.error());
      }
      lock.lock();
    }
  }

  void MustBeRegistering() {
    if (started) throw std::logic_error("job runtime: registration after Start");
  }
};

Result<std::unique_ptr<Runtime>> Runtime::Open(const Context& ctx, const std::string& dsn,
                                               RuntimeSettings settings) {
  auto pool = dbx::OpenUnmigrated(ctx, dsn, dbx::kJobPoolConfig);
  if (!pool) return Fail(pool.error());
  auto state = std::make_shared<State>();
  state->dsn = dsn;
  state->settings = std::move(settings);
  state->pool = *pool;
  state->self = ThisProcess(NewID());
  state->client_id = state->self.Text();
  state->limits[std::string(kDefaultQueue)] = 3;
  return std::unique_ptr<Runtime>(new Runtime(std::move(state)));
}

Runtime::~Runtime() {
  bool running;
  {
    std::lock_guard lock(state_->mu);
    running = state_->started && !state_->stopped;
  }
  if (running) {
    (void)Stop(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)));
  } else {
    state_->pool->Close();
  }
}

void Runtime::AddWorker(WorkerEntry worker) {
  std::lock_guard lock(state_->mu);
  state_->MustBeRegistering();
  std::string kind = worker.kind;
  state_->workers[kind] = std::move(worker);
}

void Runtime::AddPeriodic(PeriodicJob job) {
  std::lock_guard lock(state_->mu);
  state_->MustBeRegistering();
  state_->periodic.push_back(std::move(job));
}

void Runtime::AddQueue(std::string name, int workers) {
  std::lock_guard lock(state_->mu);
  state_->MustBeRegistering();
  state_->limits[std::move(name)] = workers;
}

std::shared_ptr<dbx::Pool> Runtime::Pool() const { return state_->pool; }
const std::string& Runtime::ClientID() const { return state_->client_id; }

Status Runtime::Start(const Context& ctx) {
  auto s = state_;
  {
    std::lock_guard lock(s->mu);
    if (s->started || s->stopped) return Fail("job runtime: already started");
  }
  s->hook = std::make_unique<FailureLog>(s->settings.failure_sink, s->settings.failure_clock);
  // A job a dead process left running would block every later insert of its
  // kind as a duplicate, so those are finalised before anything runs.
  if (auto st = s->RescueAbandoned(Context::WithTimeout(ctx, kStatementTimeout), true); !st) {
    return Fail(st.error());
  }
  std::lock_guard lock(s->mu);
  s->started = true;
  for (const auto& [name, limit] : s->limits) {
    auto q = std::make_unique<QueueState>();
    q->name = name;
    q->limit = std::max(limit, 1);
    q->wake = true;
    QueueState* qp = q.get();
    s->queues[name] = std::move(q);
    for (int i = 0; i < qp->limit; ++i) {
      ++s->live_workers;
      s->worker_threads.emplace_back([s, qp] { s->WorkerLoop(*qp); });
    }
    s->service_threads.emplace_back([s, qp] { s->FetchLoop(*qp); });
  }
  State* raw = s.get();
  s->listener = std::make_unique<Listener>(
      s->dsn, [raw](std::string_view queue) { raw->Notified(queue); },
      [raw](std::string_view msg, std::string_view err) {
        raw->Warn(msg, Error(std::string(err)));
      });
  s->listener->Start();
  s->service_threads.emplace_back([s] { s->PeriodicLoop(); });
  s->service_threads.emplace_back([s] { s->UpkeepLoop(); });
  return {};
}

Status Runtime::Stop(const Context& ctx) {
  auto s = state_;
  {
    std::lock_guard lock(s->mu);
    if (!s->started || s->stopped || s->stopping) {
      s->stopped = true;
      s->pool->Close();
      return {};
    }
    s->stopping = true;
    s->cv.notify_all();
    for (auto& [name, q] : s->queues) {
      q->fetcher.notify_all();
      q->workers.notify_all();
    }
  }
  s->listener->Stop();
  for (auto& t : s->service_threads) t.join();
  s->service_threads.clear();

  auto all_ended = [&] { return s->live_workers == 0; };
  auto deadline = ctx.Deadline();
  auto soft = SteadyClock::now() +
              std::chrono::duration_cast<SteadyClock::duration>(s->settings.soft_stop_timeout);
  if (deadline && *deadline < soft) soft = *deadline;
  bool ended;
  {
    std::unique_lock lock(s->mu);
    ended = s->cv.wait_until(lock, soft, all_ended);
    if (!ended) {
      // The soft stop is over: running jobs are told to end now.
      s->jobs_ctx.Cancel();
      if (deadline) {
        ended = s->cv.wait_until(lock, *deadline, all_ended);
      } else {
        s->cv.wait(lock, all_ended);
        ended = true;
      }
    }
  }
  Status result;
  if (ended) {
    for (auto& t : s->worker_threads) t.join();
    // A last try for ends still unrecorded; what fails stays running in the
    // table for the next start to finalise.
    s->RecordUnrecorded(ctx);
  } else {
    // Jobs that ignore their cancelled context cannot be waited for past the
    // deadline; their threads keep the runtime's state alive until they end.
    for (auto& t : s->worker_threads) t.detach();
    result = Fail(ctx.Err().value_or(Error::Of(ErrorKind::kDeadline)));
  }
  s->worker_threads.clear();
  {
    std::lock_guard lock(s->mu);
    s->stopped = true;
  }
  s->pool->Close();
  return result;
}

}  // namespace steerd::jobs
