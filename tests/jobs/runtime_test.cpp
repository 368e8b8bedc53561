#include "jobs/runtime.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/id.h"
#include "dbx/conn.h"
#include "dbx/tx.h"
#include "jobs/insert.h"
#include "jobs/job_table.h"
#include "jobs/owner.h"
#include "support/jobs/processes.h"
#include "support/pg/test_database.h"

namespace steerd::jobs {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Each test gets a database of its own: a runtime takes every job of its
// queues.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testpg::TestDatabase::Create(testpg::kMigrated);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    auto pool = db_->Pool();
    ASSERT_TRUE(pool);
    pool_ = *pool;
  }

  std::unique_ptr<Runtime> Open(RuntimeSettings settings = {}) {
    settings.queue_log = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      queue_lines_.emplace_back(l);
    };
    auto rt = Runtime::Open(ctx_, db_->DSN(), std::move(settings));
    EXPECT_TRUE(rt) << rt.error().Message();
    return rt ? std::move(*rt) : nullptr;
  }

  JobInfo Lookup(int64_t id, std::string_view kind) {
    auto info = LookupJob(ctx_, *pool_, id, kind);
    EXPECT_TRUE(info) << info.error().Message();
    return info ? *info : JobInfo{};
  }

  // A job a process left running, unique by kind; its id, 0 on failure.
  int64_t RunningJob(const std::string& kind, const std::string& attempted_by,
                     const std::string& heartbeat_sql) {
    auto row = pool_->QueryRowContext(
        ctx_,
        fmt::format("INSERT INTO job (state, kind, queue, max_attempts, attempt, attempted_at, "
                    "attempted_by, heartbeat_at, unique_key, unique_states) "
                    "VALUES ('running', $1, 'default', 1, 1, now(), $2, {}, ''::bytea, "
                    "'11110001') RETURNING id",
                    heartbeat_sql),
        dbx::Args(kind, attempted_by));
    EXPECT_TRUE(row) << row.error().Message();
    int64_t id = 0;
    if (row) {
      EXPECT_TRUE(row->Scan(id));
    }
    return id;
  }

  // Waits up to a limit for a condition, polling.
  static bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  std::unique_ptr<testpg::TestDatabase> db_;
  std::shared_ptr<dbx::Pool> pool_;
  Context ctx_ = Context::WithTimeout(Context::Background(), 60s);
  std::mutex mu_;
  std::vector<std::string> queue_lines_;
};

// A typed kind, as start-up registers them.
struct PingArgs {
  int64_t n = 0;
  std::string_view Kind() const { return "ping"; }
  std::string ToJSON() const { return n == 0 ? "{}" : fmt::format(R"({{"n":{}}})", n); }
  static Result<PingArgs> FromJSON(std::string_view json) {
    PingArgs a;
    auto pos = json.find("\"n\":");
    if (pos != std::string_view::npos) a.n = std::stoll(std::string(json.substr(pos + 4)));
    return a;
  }
  jobs::InsertOpts InsertOpts() const { return {"default", 1, UniqueBy::kKind, 0}; }
};

class PingWorker : public Worker<PingArgs> {
 public:
  Status Work(const Context&, const Job<PingArgs>& job) override {
    std::lock_guard lock(mu);
    seen.push_back(job.args.n);
    return {};
  }
  std::mutex mu;
  std::vector<int64_t> seen;
  size_t Count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

TEST_F(RuntimeTest, PeriodicJobRunsAtStartThenAtItsInterval) {
  RuntimeSettings settings;
  settings.poll_interval = 20ms;
  auto rt = Open(settings);
  ASSERT_TRUE(rt);
  auto worker = std::make_shared<PingWorker>();
  rt->AddWorker<PingArgs>(worker);
  rt->AddPeriodic(Periodic<PingArgs>(
      1500ms, [] { return PingArgs{}; }, true));
  auto started = SteadyClock::now();
  ASSERT_TRUE(rt->Start(ctx_));

  ASSERT_TRUE(Eventually([&] { return worker->Count() >= 1; }, 2s)) << "no run at start";
  EXPECT_LT(SteadyClock::now() - started, 1200ms) << "the first run waited for the interval";
  ASSERT_TRUE(Eventually([&] { return worker->Count() >= 3; }, 8s));
  ASSERT_TRUE(rt->Stop(Context::WithTimeout(Context::Background(), 10s)));
  auto elapsed = SteadyClock::now() - started;
  // One run at start and one per interval since; uniqueness never doubles one.
  EXPECT_LE(worker->Count(), static_cast<size_t>(elapsed / 1500ms) + 1);
}

TEST_F(RuntimeTest, QueueWithOneWorkerNeverRunsTwoJobsAtOnce) {
  RuntimeSettings settings;
  settings.poll_interval = 10ms;
  auto rt = Open(settings);
  ASSERT_TRUE(rt);
  std::atomic<int> now_running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  rt->AddQueue("nodes", 3);
  rt->AddQueue("nodes", 1);  // the last limit holds
  rt->AddWorker(WorkerEntry{"node_apply", [&](const Context&, const JobRow&) -> Status {
                              int n = ++now_running;
                              int prev = most.load();
                              while (n > prev && !most.compare_exchange_weak(prev, n)) {
                              }
                              std::this_thread::sleep_for(30ms);
                              --now_running;
                              ++done;
                              return {};
                            }});
  ASSERT_TRUE(rt->Start(ctx_));
  auto inserter = NewInserter(pool_);
  std::vector<InsertParams> jobs(
      8, InsertParams{"node_apply", "{}", {"nodes", 1, UniqueBy::kNone, 0}});
  ASSERT_TRUE(inserter->InsertMany(ctx_, jobs));
  ASSERT_TRUE(Eventually([&] { return done.load() == 8; }));
  EXPECT_EQ(most.load(), 1);
  ASSERT_TRUE(rt->Stop(Context::WithTimeout(Context::Background(), 10s)));
}

// The ids of the jobs a worker started, in the order it started them.
struct StartedJobs {
  WorkerEntry Worker(std::string kind) {
    return WorkerEntry{std::move(kind), [this](const Context&, const JobRow& job) -> Status {
                         std::lock_guard lock(mu);
                         ids.push_back(job.id);
                         return {};
                       }};
  }
  std::vector<int64_t> Ids() {
    std::lock_guard lock(mu);
    return ids;
  }
  std::mutex mu;
  std::vector<int64_t> ids;
};

// With the poll and the cool-down both an hour long, only an insert's
// notification can start a job: each of several jobs inserted one after
// another, each soon after the fetch before, starts at once.
TEST_F(RuntimeTest, AnInsertsNotificationStartsItsJobWithoutWaitingForThePoll) {
  RuntimeSettings settings;
  settings.poll_interval = 1h;
  auto rt = Open(settings);
  ASSERT_TRUE(rt);
  StartedJobs started;
  rt->AddWorker(started.Worker("wake"));
  ASSERT_TRUE(rt->Start(ctx_));
  auto inserter = NewInserter(pool_);
  for (int i = 0; i < 3; ++i) {
    auto r = inserter->Insert(ctx_, InsertParams{"wake", fmt::format(R"({{"i":{}}})", i), {}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(Eventually([&] {
      auto ids = started.Ids();
      return !ids.empty() && ids.back() == r->id;
    })) << "job "
        << i << " waited for the poll";
  }
  ASSERT_TRUE(rt->Stop(Context::WithTimeout(Context::Background(), 10s)));
}

// Jobs of one queue are started in the order they became due, whatever
// order their ids have, and a unique job is started once however often it
// was inserted.
TEST_F(RuntimeTest, JobsStartInScheduledOrderAndUniqueJobsOnce) {
  auto inserter = NewInserter(pool_);
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Inserted newest first: the fetch order is the reverse of the ids'.
  std::vector<int64_t> due_order;
  for (int i = 0; i < 4; ++i) {
    InsertParams p{"ordered", fmt::format(R"({{"i":{}}})", i), {}};
    p.opts.scheduled_at_ms = now_ms - 1000 * (i + 1);
    auto r = inserter->Insert(ctx_, p);
    ASSERT_TRUE(r) << r.error().Message();
    due_order.insert(due_order.begin(), r->id);
  }
  InsertParams unique{"ordered", R"({"u":1})", {"default", 1, UniqueBy::kArgs, 0}};
  auto first = inserter->Insert(ctx_, unique);
  ASSERT_TRUE(first);
  auto again = inserter->Insert(ctx_, unique);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->skipped);
  EXPECT_EQ(again->id, first->id);
  due_order.push_back(first->id);

  auto rt = Open();
  ASSERT_TRUE(rt);
  rt->AddQueue("default", 1);
  StartedJobs started;
  rt->AddWorker(started.Worker("ordered"));
  ASSERT_TRUE(rt->Start(ctx_));
  ASSERT_TRUE(Eventually([&] { return started.Ids().size() >= due_order.size(); }));
  ASSERT_TRUE(rt->Stop(Context::WithTimeout(Context::Background(), 10s)));
  EXPECT_EQ(started.Ids(), due_order);
}

TEST_F(RuntimeTest, FailingJobIsDiscardedWithItsErrorAndLoggedOnce) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  RuntimeSettings settings;
  settings.poll_interval = 10ms;
  settings.failure_sink = [&](std::string_view l) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(l);
  };
  auto rt = Open(settings);
  ASSERT_TRUE(rt);
  rt->AddWorker(WorkerEntry{"backup", [](const Context&, const JobRow&) -> Status {
                              return Fail("restic: repository locked");
                            }});
  // The throwing job is of a kind of its own: jobs of one kind run on
  // several workers in no fixed order, and another message between two equal
  // ones would rightly start a new run of the kind's log stream.
  rt->AddWorker(WorkerEntry{"drill_run", [](const Context&, const JobRow&) -> Status {
                              throw std::runtime_error("boom");
                            }});
  ASSERT_TRUE(rt->Start(ctx_));
  auto inserter = NewInserter(pool_);
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = inserter->Insert(ctx_, InsertParams{"backup", fmt::format(R"({{"i":{}}})", i), {}});
    ASSERT_TRUE(r) << r.error().Message();
    ids.push_back(r->id);
  }
  auto thrown = inserter->Insert(ctx_, InsertParams{"drill_run", R"({"boom":true})", {}});
  ASSERT_TRUE(thrown);
  auto orphan = inserter->Insert(ctx_, InsertParams{"unknown_kind", "{}", {}});
  ASSERT_TRUE(orphan);
  ASSERT_TRUE(Eventually([&] {
    return Lookup(thrown->id, "drill_run").state == "discarded" &&
           Lookup(orphan->id, "unknown_kind").state == "discarded" &&
           Lookup(ids.back(), "backup").state == "discarded";
  }));
  ASSERT_TRUE(rt->Stop(Context::WithTimeout(Context::Background(), 10s)));

  for (auto id : ids) {
    auto info = Lookup(id, "backup");
    EXPECT_EQ(info.state, "discarded");  // one attempt: a failure is final
    EXPECT_EQ(info.errors, std::vector<std::string>{"restic: repository locked"});
    EXPECT_TRUE(info.finalized_at_ms);
  }
  EXPECT_EQ(Lookup(thrown->id, "drill_run").errors,
            std::vector<std::string>{"job worker threw: boom"});
  EXPECT_EQ(Lookup(orphan->id, "unknown_kind").errors,
            std::vector<std::string>{"no worker registered for job kind unknown_kind"});
  std::lock_guard lock(lines_mu);
  int locked_lines = 0;
  for (const auto& l : lines) {
    if (l == "backup: restic: repository locked") ++locked_lines;
  }
  EXPECT_EQ(locked_lines, 1) << "repeated failures of one kind are logged once";
}

// Liveness is the heartbeat's age alone: a process id not visible here may be
// a live daemon in another PID namespace on the same host.
TEST_F(RuntimeTest, JobsLeftRunningByADeadProcessAreFinalisedAtStart) {
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  // A pid that cannot be seen from here (above pid_max's ceiling).
  std::string unseen_here = fmt::format("{}/{}/0190aaaa", host, 4194305 + 7);
  struct Row {
    std::string kind, by, heartbeat;
    int64_t id = 0;
  };
  std::vector<Row> rows = {
      {"reconcile", unseen_here, "now() - interval '1 hour'"},       // silent on this host
      {"node_apply", "elsewhere/1/x", "now() - interval '1 hour'"},  // silent for an hour
      {"backup", "elsewhere/1/y", "now()"},                          // alive elsewhere
      {"preview_poll", unseen_here, "now()"},  // alive, in a namespace of its own
  };
  for (auto& r : rows) {
    r.id = RunningJob(r.kind, r.by, r.heartbeat);
    ASSERT_NE(r.id, 0);
  }
  auto rt = Open();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Start(ctx_));
  auto reconcile = Lookup(rows[0].id, "reconcile");
  EXPECT_EQ(reconcile.state, "discarded");
  ASSERT_EQ(reconcile.errors.size(), 1u);
  EXPECT_NE(reconcile.errors[0].find("job abandoned"), std::string::npos) << reconcile.errors[0];
  EXPECT_EQ(Lookup(rows[1].id, "node_apply").state, "discarded");
  EXPECT_EQ(Lookup(rows[2].id, "backup").state, "running");
  EXPECT_EQ(Lookup(rows[3].id, "preview_poll").state, "running");

  // The kind is no longer blocked: a new job of it is inserted.
  auto inserter = NewInserter(pool_);
  auto again =
      inserter->Insert(ctx_, InsertParams{"reconcile", "{}", {"reconcile", 1, UniqueBy::kKind, 0}});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->skipped);
  ASSERT_TRUE(rt->Stop(Context::WithTimeout(Context::Background(), 10s)));
}

// A daemon killed and started again on the same host finalises its dead
// self's jobs at once, not a minute later by their heartbeats: meanwhile
// their kinds could not be queued. A live process's jobs, and those of an
// owner this host cannot judge, stay running.
TEST_F(RuntimeTest, JobsOfAProcessGoneFromThisHostAreFinalisedAtStart) {
  const Owner self = ThisProcess("test");
  testing::LiveChild live;
  auto live_stat = ReadProcStat(live.pid());
  ASSERT_TRUE(live_stat);
  const pid_t ended = testing::EndedPid();
  auto here = [&](int64_t pid, uint64_t ticks) {
    Owner o = self;
    o.instance = NewID();
    o.pid = pid;
    o.start_ticks = ticks;
    return o.Text();
  };
  struct Row {
    std::string kind, by, want;
    int64_t id = 0;
  };
  std::vector<Row> rows = {
      {"reconcile", here(ended, 4242), "discarded"},                          // killed
      {"backup", here(live.pid(), live_stat->start_ticks + 7), "discarded"},  // its pid reused
      {"node_apply", here(live.pid(), live_stat->start_ticks), "running"},    // alive
      {"drill", fmt::format("{}/{}/0190aaaa", self.host, ended), "running"},  // older record
  };
  for (auto& r : rows) {
    r.id = RunningJob(r.kind, r.by, "now()");
    ASSERT_NE(r.id, 0);
  }
  auto rt = Open();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Start(ctx_));
  for (const auto& r : rows) {
    auto info = Lookup(r.id, r.kind);
    EXPECT_EQ(info.state, r.want) << r.kind << " of " << r.by;
    if (r.want == "discarded") {
      ASSERT_EQ(info.errors.size(), 1u);
      EXPECT_NE(info.errors[0].find("job abandoned"), std::string::npos) << info.errors[0];
    }
  }
  // The killed daemon's kind is free again at once.
  auto again = NewInserter(pool_)->Insert(
      ctx_, InsertParams{"reconcile", "{}", {"reconcile", 1, UniqueBy::kKind, 0}});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->skipped);
  ASSERT_TRUE(rt->Stop(Context::WithTimeout(Context::Background(), 10s)));
}

// Heartbeats lapse while the database is away; the jobs this process still
// runs are not its own abandoned ones.
TEST_F(RuntimeTest, OwnRunningJobsAreNeverFinalisedForALapsedHeartbeat) {
  RuntimeSettings settings;
  settings.poll_interval = 50ms;
  settings.stale_after = 1s;
  settings.heartbeat_interval = 1h;  // no heartbeat lands, as in an outage
  auto rt = Open(settings);
  ASSERT_TRUE(rt);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  rt->AddWorker(WorkerEntry{"reconcile", [&](const Context&, const JobRow&) -> Status {
                              started = true;
                              released.wait_for(20s);
                              return {};
                            }});
  ASSERT_TRUE(rt->Start(ctx_));
  auto inserted = NewInserter(pool_)->Insert(ctx_, InsertParams{"reconcile", "{}", {}});
  ASSERT_TRUE(inserted) << inserted.error().Message();
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // Several rescue passes go by with the heartbeat far past stale.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Lookup(inserted->id, "reconcile").state, "running");
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return Lookup(inserted->id, "reconcile").state == "completed"; }));
  ASSERT_TRUE(rt->Stop(Context::WithTimeout(Context::Background(), 10s)));
}

// A job whose end comes while the database is away is recorded once it is
// back: left "running", it would block every later job of its kind.
TEST_F(RuntimeTest, AnEndTheDatabaseMissedIsRecordedOnceItIsBack) {
  RuntimeSettings settings;
  settings.poll_interval = 50ms;
  settings.heartbeat_interval = 200ms;
  auto rt = Open(settings);
  ASSERT_TRUE(rt);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rt->AddWorker(WorkerEntry{"reconcile", [&](const Context&, const JobRow& job) -> Status {
                              released.wait_for(20s);
                              if (job.args_json.find("fail") != std::string::npos) {
                                return Fail("pass failed");
                              }
                              return {};
                            }});
  rt->AddQueue("reconcile", 2);
  ASSERT_TRUE(rt->Start(ctx_));
  auto inserter = NewInserter(pool_);
  auto ok = inserter->Insert(ctx_, InsertParams{"reconcile", "{}", {"reconcile", 1}});
  auto failing =
      inserter->Insert(ctx_, InsertParams{"reconcile", R"({"fail":1})", {"reconcile", 1}});
  ASSERT_TRUE(ok && failing);
  ASSERT_TRUE(Eventually([&] {
    return Lookup(ok->id, "reconcile").state == "running" &&
           Lookup(failing->id, "reconcile").state == "running";
  }));

  // The database goes away: no new connection, the open ones broken.
  auto server = testpg::ServerDSN();
  ASSERT_TRUE(server);
  auto admin = dbx::Conn::Connect(ctx_, *server);
  ASSERT_TRUE(admin) << admin.error().Message();
  auto exec = [&](const std::string& sql) {
    auto r = (*admin)->ExecContext(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  };
  exec("ALTER DATABASE " + db_->Name() + " WITH ALLOW_CONNECTIONS false");
  exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db_->Name() +
       "'");
  release.set_value();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    return std::count_if(queue_lines_.begin(), queue_lines_.end(), [](const std::string& l) {
             return l.find("cannot record the end of a job") != std::string::npos;
           }) == 2;
  }));
  std::this_thread::sleep_for(1500ms);  // retries fail meanwhile
  exec("ALTER DATABASE " + db_->Name() + " WITH ALLOW_CONNECTIONS true");

  // Each end is written by a statement of its own, in the order they were
  // missed: wait for both.
  EXPECT_TRUE(Eventually([&] {
    return Lookup(ok->id, "reconcile").state == "completed" &&
           Lookup(failing->id, "reconcile").state == "discarded";
  }));
  const JobInfo failed = Lookup(failing->id, "reconcile");
  EXPECT_EQ(failed.state, "discarded");
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_NE(failed.errors[0].find("pass failed"), std::string::npos) << failed.errors[0];
  ASSERT_TRUE(rt->Stop(Context::WithTimeout(Context::Background(), 10s)));
}

TEST_F(RuntimeTest, StopCancelsALongJobAfterTheSoftStop) {
  RuntimeSettings settings;
  settings.poll_interval = 10ms;
  auto rt = Open(settings);
  ASSERT_TRUE(rt);
  std::atomic<bool> running{false};
  std::atomic<bool> cancelled{false};
  rt->AddWorker(WorkerEntry{"reconcile", [&](const Context& ctx, const JobRow&) -> Status {
                              running = true;
                              if (!ctx.SleepFor(60s)) {
                                cancelled = true;
                                return Wrap(*ctx.Err(), "pass");
                              }
                              return {};
                            }});
  ASSERT_TRUE(rt->Start(ctx_));
  auto r = NewInserter(pool_)->Insert(ctx_, InsertParams{"reconcile", "{}", {}});
  ASSERT_TRUE(r);
  ASSERT_TRUE(Eventually([&] { return running.load(); }));

  auto begin = SteadyClock::now();
  auto st = rt->Stop(Context::WithTimeout(Context::Background(), 10s));
  auto took = SteadyClock::now() - begin;
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(cancelled.load());
  EXPECT_GE(took, 4s) << "the job was not given the soft-stop time";
  EXPECT_LT(took, 6s);
  auto info = Lookup(r->id, "reconcile");
  EXPECT_EQ(info.state, "discarded");
  EXPECT_EQ(info.errors, std::vector<std::string>{"pass: context canceled"});
  // The job pool is closed.
  EXPECT_FALSE(rt->Pool()->Acquire(Context::WithTimeout(Context::Background(), 1s)));
}

// A stop that begins while a fetch is on its way to the server: the fetch
// has already marked its job running, so the job must still be worked (it was
// taken before the stop began) and never be left running in the table. The
// fetch is held on a table lock until the stop is under way.
TEST_F(RuntimeTest, JobFetchedWhileStopBeginsStillRuns) {
  RuntimeSettings settings;
  settings.poll_interval = 20ms;
  auto rt = Open(settings);
  ASSERT_TRUE(rt);
  auto worker = std::make_shared<PingWorker>();
  rt->AddWorker<PingArgs>(worker);
  ASSERT_TRUE(rt->Start(ctx_));

  auto count = [&](std::string_view sql) {
    auto row = pool_->QueryRowContext(ctx_, sql);
    EXPECT_TRUE(row) << row.error().Message();
    int64_t n = -1;
    if (row) {
      EXPECT_TRUE(row->Scan(n));
    }
    return n;
  };
  // The lock blocks every writer of the job table but this transaction, which
  // adds a job already due: the next fetch waits for the lock and then sees it.
  auto tx = pool_->Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_TRUE((*tx)->ExecContext(ctx_, "LOCK TABLE job IN SHARE MODE"));
  auto past = NowMillis() - 60'000;
  auto job =
      InsertJob(ctx_, **tx, InsertParams{"ping", R"({"n":7})", {"", 1, UniqueBy::kNone, past}});
  ASSERT_TRUE(job) << job.error().Message();
  ASSERT_TRUE(Eventually([&] {
    return count(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
               "AND wait_event_type = 'Lock' AND query LIKE '%SKIP LOCKED%'") == 1;
  })) << "no fetch waits on the lock";

  Status stopped;
  std::thread stopper(
      [&] { stopped = rt->Stop(Context::WithTimeout(Context::Background(), 20s)); });
  // The insert listener's connection goes once the stop has begun.
  EXPECT_TRUE(Eventually([&] {
    return count(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
               "AND query LIKE 'LISTEN %'") == 0;
  })) << "the stop did not begin";
  std::this_thread::sleep_for(100ms);  // idle workers have seen the stop
  EXPECT_TRUE((*tx)->Commit(ctx_));    // the stopper must be joined either way
  stopper.join();
  EXPECT_TRUE(stopped) << stopped.error().Message();

  EXPECT_EQ(count("SELECT count(*) FROM job WHERE state = 'running'"), 0);
  auto info = Lookup(job->id, "ping");
  EXPECT_EQ(info.state, "completed");
  EXPECT_TRUE(info.errors.empty());
  EXPECT_EQ(worker->seen, std::vector<int64_t>{7});
  EXPECT_EQ(count(fmt::format("SELECT attempt::bigint FROM job WHERE id = {}", job->id)), 1);
}

TEST_F(RuntimeTest, StopPastItsDeadlineReportsItAndStillClosesThePool) {
  RuntimeSettings settings;
  settings.poll_interval = 10ms;
  settings.soft_stop_timeout = 100ms;
  auto rt = Open(settings);
  ASSERT_TRUE(rt);
  std::atomic<bool> running{false};
  rt->AddWorker(WorkerEntry{"drill", [&](const Context&, const JobRow&) -> Status {
                              running = true;
                              std::this_thread::sleep_for(1500ms);  // ignores its context
                              return {};
                            }});
  ASSERT_TRUE(rt->Start(ctx_));
  ASSERT_TRUE(NewInserter(pool_)->Insert(ctx_, InsertParams{"drill", "{}", {}}));
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  auto begin = SteadyClock::now();
  auto st = rt->Stop(Context::WithTimeout(Context::Background(), 400ms));
  EXPECT_LT(SteadyClock::now() - begin, 1s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadline)) << st.error().Message();
  EXPECT_FALSE(rt->Pool()->Acquire(Context::WithTimeout(Context::Background(), 1s)));
  std::this_thread::sleep_for(1500ms);  // let the abandoned job end before the database goes
}

TEST_F(RuntimeTest, ScheduledAndRetriedJobsRunWhenTheirTimeComes) {
  RuntimeSettings settings;
  settings.poll_interval = 20ms;
  auto rt = Open(settings);
  ASSERT_TRUE(rt);
  std::atomic<int> attempts{0};
  std::atomic<int> later_runs{0};
  rt->AddWorker(WorkerEntry{"flaky", [&](const Context&, const JobRow& job) -> Status {
                              ++attempts;
                              if (job.attempt == 1) return Fail("first attempt fails");
                              return {};
                            }});
  rt->AddWorker(WorkerEntry{"later", [&](const Context&, const JobRow&) -> Status {
                              ++later_runs;
                              return {};
                            }});
  ASSERT_TRUE(rt->Start(ctx_));
  auto inserter = NewInserter(pool_);
  auto flaky = inserter->Insert(ctx_, InsertParams{"flaky", "{}", {"", 2, UniqueBy::kKind, 0}});
  ASSERT_TRUE(flaky);
  auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch() + 1500ms)
                .count();
  auto later = inserter->Insert(ctx_, InsertParams{"later", "{}", {"", 1, UniqueBy::kNone, at}});
  ASSERT_TRUE(later);
  EXPECT_EQ(Lookup(later->id, "later").state, "scheduled");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(later_runs.load(), 0) << "a scheduled job ran before its time";
  ASSERT_TRUE(Eventually([&] { return Lookup(flaky->id, "flaky").state == "completed"; }));
  ASSERT_TRUE(Eventually([&] { return later_runs.load() == 1; }));
  EXPECT_EQ(attempts.load(), 2);
  auto info = Lookup(flaky->id, "flaky");
  EXPECT_EQ(info.errors, std::vector<std::string>{"first attempt fails"});
  ASSERT_TRUE(rt->Stop(Context::WithTimeout(Context::Background(), 10s)));
}

TEST_F(RuntimeTest, CompletedJobsAreRemovedAfterAnHour) {
  auto add = [&](std::string_view state, std::string_view age) {
    auto row = pool_->QueryRowContext(
        ctx_, fmt::format("INSERT INTO job (state, kind, max_attempts, finalized_at) VALUES "
                          "('{}', 'k', 1, now() - interval '{}') RETURNING id",
                          state, age));
    EXPECT_TRUE(row) << row.error().Message();
    int64_t id = 0;
    if (row) {
      EXPECT_TRUE(row->Scan(id));
    }
    return id;
  };
  auto old_done = add("completed", "61 minutes");
  auto new_done = add("completed", "59 minutes");
  auto old_failed = add("discarded", "2 hours");
  auto rt = Open();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Start(ctx_));
  ASSERT_TRUE(Eventually([&] { return !LookupJob(ctx_, *pool_, old_done, "k"); }));
  EXPECT_TRUE(LookupJob(ctx_, *pool_, new_done, "k"));
  EXPECT_TRUE(LookupJob(ctx_, *pool_, old_failed, "k"));
  ASSERT_TRUE(rt->Stop(Context::WithTimeout(Context::Background(), 10s)));
}

TEST_F(RuntimeTest, StopWithoutStartOnlyClosesThePool) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  EXPECT_TRUE(rt->Stop(ctx_));
  EXPECT_FALSE(rt->Pool()->Acquire(Context::WithTimeout(Context::Background(), 1s)));
}

TEST_F(RuntimeTest, OpenFailsOnADatabaseThatDoesNotExist) {
  auto server = testpg::ServerDSN();
  ASSERT_TRUE(server);
  auto dsn = dbx::WithDatabase(*server, db_->Name() + "_missing");
  ASSERT_TRUE(dsn);
  auto rt = Runtime::Open(ctx_, *dsn);
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Message().rfind("ping postgres: ", 0), 0u) << rt.error().Message();
  EXPECT_EQ(rt.error().SqlState(), "3D000");
}

}  // namespace
}  // namespace steerd::jobs
