// The job queue against a real server: unique and plain inserts one at a time
// and in batches through one pool, and the time from an insert to a worker
// starting the job, woken by the insert's notification. Each beside its
// floor: a bare insert into a table of the job table's columns with only its
// primary key (and the same bare insert into the job table itself, which
// shows what its indexes and checks cost), and a notification heard by a
// listening session right after the statement that sends it. Needs
// STEERD_TEST_PG_DSN (start the throwaway server with:
// eval "$(scripts/pg-test start)"); works in a database of its own that it
// drops at the end.

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "dbx/notify.h"
#include "dbx/pool.h"
#include "jobs/insert.h"
#include "jobs/runtime.h"
#include "support/bench_support.h"

namespace steerd::jobs {
namespace {

struct Fixture : bench::BenchDatabase {
  // One insert-only client shared by every thread, as components share it.
  std::shared_ptr<Inserter> inserter;
  std::atomic<int64_t> next{0};
};

Fixture* fixture = nullptr;

Status Setup() {
  auto database = bench::OpenBenchDatabase();
  if (!database) return Fail(database.error());
  fixture = new Fixture;
  static_cast<bench::BenchDatabase&>(*fixture) = std::move(*database);
  fixture->inserter = NewInserter(fixture->pool);
  auto made = fixture->pool->ExecContext(
      Context::Background(),
      "CREATE TABLE job_floor (LIKE job INCLUDING DEFAULTS, PRIMARY KEY (id))");
  if (!made) return Fail(made.error());
  return {};
}

// Samples in milliseconds as the median and 90th percentile counters.
void ReportLatency(benchmark::State& state, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2];
  state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
}

// A job equal to no other: unique by arguments, each with its own number.
InsertParams UniqueJob() {
  return InsertParams{"bench",
                      fmt::format(R"({{"n":{}}})", fixture->next++),
                      {"bench_idle", 1, UniqueBy::kArgs, 0}};
}

// Runs one insert per iteration; an insert answers its failure, or "" when
// it did what it should.
void InsertRate(benchmark::State& state, const std::function<std::string()>& insert) {
  for (auto _ : state) {
    if (std::string failure = insert(); !failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InsertUnique(benchmark::State& state) {
  InsertRate(state, [] {
    auto r = fixture->inserter->Insert(Context::Background(), UniqueJob());
    return !r ? r.error().Message() : r->skipped ? "skipped" : "";
  });
}
BENCHMARK(BM_InsertUnique)->Threads(1)->Threads(4)->Threads(8)->Threads(32)->UseRealTime();

// A job that is not unique, as a one-off task is inserted.
void BM_InsertPlain(benchmark::State& state) {
  InsertRate(state, [] {
    auto r = fixture->inserter->Insert(
        Context::Background(),
        InsertParams{"bench", fmt::format(R"({{"n":{}}})", fixture->next++), {"bench_idle", 1}});
    return r ? "" : r.error().Message();
  });
}
BENCHMARK(BM_InsertPlain)->UseRealTime();

// Bare inserts of a row of the job's columns into table, one per iteration.
void BareInsertRate(benchmark::State& state, std::string_view table) {
  const std::string sql = fmt::format(
      "INSERT INTO {} (kind, queue, args, max_attempts) VALUES ($1, $2, $3::jsonb, $4) "
      "RETURNING id",
      table);
  InsertRate(state, [&] {
    auto row =
        fixture->pool->QueryRowContext(Context::Background(), sql,
                                       dbx::Args(std::string("bench"), std::string("bench_idle"),
                                                 fmt::format(R"({{"n":{}}})", fixture->next++), 1));
    return row ? "" : row.error().Message();
  });
}

// The floor of both: the bare insert of a row of the same columns.
void BM_InsertFloor(benchmark::State& state) { BareInsertRate(state, "job_floor"); }
BENCHMARK(BM_InsertFloor)->UseRealTime();

// The same bare insert into the job table itself: what the table's indexes
// and checks cost apart from the queue's statement (unique key, state,
// notification).
void BM_InsertFloorJobTable(benchmark::State& state) { BareInsertRate(state, "job"); }
BENCHMARK(BM_InsertFloorJobTable)->UseRealTime();

void BM_InsertUniqueBatch(benchmark::State& state) {
  const auto& inserter = fixture->inserter;
  Context ctx = Context::Background();
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<InsertParams> batch;
    for (size_t i = 0; i < size; ++i) batch.push_back(UniqueJob());
    auto r = inserter->InsertMany(ctx, batch);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertUniqueBatch)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

// Insert one job, wait until the worker has started it; the runtime runs with
// its default settings, so only the notification makes this quicker than the
// one-second poll.
void BM_InsertToStart(benchmark::State& state) {
  auto rt = Runtime::Open(Context::Background(), fixture->database->DSN());
  if (!rt) {
    state.SkipWithError(rt.error().Message().c_str());
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  int64_t started_id = 0;
  (*rt)->AddWorker(WorkerEntry{"latency", [&](const Context&, const JobRow& job) -> Status {
                                 std::lock_guard lock(mu);
                                 started_id = job.id;
                                 cv.notify_all();
                                 return {};
                               }});
  if (auto st = (*rt)->Start(Context::Background()); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  // Let the listener connect before the first measurement.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto inserter = NewInserter(fixture->pool);
  std::vector<double> samples;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    auto r = inserter->Insert(Context::Background(), InsertParams{"latency", "{}", {}});
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return started_id == r->id; })) {
      state.SkipWithError("the job did not start within 5 seconds");
      break;
    }
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(took);
    samples.push_back(took * 1000);
  }
  ReportLatency(state, std::move(samples));
  (void)(*rt)->Stop(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)));
}
BENCHMARK(BM_InsertToStart)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// The floor of insert to start: a statement that notifies, and a listening
// session of its own hearing it.
void BM_InsertToStartFloor(benchmark::State& state) {
  auto listener = dbx::ChannelListener::Open(fixture->database->DSN(), "bench_floor");
  if (!listener) {
    state.SkipWithError(listener.error().Message().c_str());
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    auto sent = fixture->pool->ExecContext(Context::Background(), "SELECT pg_notify($1, 'x')",
                                           dbx::Args(std::string("bench_floor")));
    if (!sent) {
      state.SkipWithError(sent.error().Message().c_str());
      break;
    }
    bool heard = false;
    for (int i = 0; i < 100 && !heard; ++i) {
      auto got = (*listener)->Wait(std::chrono::milliseconds(50));
      if (!got) break;
      heard = !got->empty();
    }
    if (!heard) {
      state.SkipWithError("the notification was not heard within 5 seconds");
      break;
    }
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(took);
    samples.push_back(took * 1000);
  }
  ReportLatency(state, std::move(samples));
}
BENCHMARK(BM_InsertToStartFloor)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace steerd::jobs

int main(int argc, char** argv) {
  using steerd::jobs::fixture;
  return steerd::bench::Main(argc, argv, "jobs_bench", steerd::jobs::Setup, [] {
    fixture->pool->Close();
    delete fixture;
  });
}
