// One reconcile pass over 100, 1,000 and 10,000 active tenants that need
// nothing: each runs its image and spec, its route points at its active
// revision; and over 10,000 such tenants beside 100,000 archived ones, whose
// rows stay (their deployment recorded stopped, their workload, revision and
// route as they were), so that a pass whose cost grows with the tenants ever
// archived shows. The workload runtime answers at once from what it was told runs,
// the edge is an in-process fake; the control database is real, one of its
// own per size. Reports the pass time, the statements per pass and the
// server's CPU per pass, side by side with the floor: one set-wise read of
// everything the pass needs of those tenants, timed in the same run. Needs
// STEERD_TEST_PG_DSN (start the throwaway server with:
// eval "$(scripts/pg-test start)").

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <unordered_map>

#include "db/queries.h"
#include "dbx/pool.h"
#include "reconcile/reconciler.h"
#include "support/bench_support.h"
#include "support/reconcile/counting_db.h"
#include "support/reconcile/fakes.h"

namespace steerd::reconcile {
namespace {

constexpr int kSizes[] = {100, 1000, 10000};
// The tenants beside 10,000 active ones in the case with archived tenants.
constexpr int kArchived = 100000;

// The workload runtime of a pass that has nothing to do, answering at once
// from what it was told runs: the fakes of the tests record every call, and
// that bookkeeping is not the pass's cost. Any start is counted, so a pass
// that rolls a tenant shows.
class RunningRuntime : public NodeRunner {
 public:
  std::unordered_map<std::string, RuntimeObservation> observations;  // by tenant id
  int starts = 0;

  Result<RuntimeObservation> ActiveObservation(const Context&, const std::string& tenant_id,
                                               const std::string&) override {
    return Observed(tenant_id);
  }
  Result<std::string> Endpoint(const Context&, const std::string& tenant_id,
                               const std::string&) override {
    auto obs = Observed(tenant_id);
    if (!obs) return Fail(obs.error());
    return obs->Endpoint;
  }
  Result<RuntimeObservation> Observation(const Context&, const std::string& tenant_id,
                                         const std::string&) override {
    return Observed(tenant_id);
  }
  Status Prune(const Context&, const std::map<std::string, std::string>&) override { return {}; }
  Status Seed(const Context&, const std::string&) override { return {}; }
  Result<std::string> StartTenant(const Context&, const TenantSpec&) override {
    ++starts;
    return Fail("a tenant that needed nothing was started");
  }
  Status Stop(const Context&, const std::string&) override { return {}; }
  Result<bool> TenantOnImage(const Context&, const TenantSpec&) override { return true; }
  Status WaitReady(const Context&, const std::string&) override { return {}; }

 private:
  Result<RuntimeObservation> Observed(const std::string& tenant_id) const {
    auto it = observations.find(tenant_id);
    if (it == observations.end()) return Fail("no generation of " + tenant_id + " runs");
    return it->second;
  }
};

// The tenant database manager's two answers that a pass asks for every
// tenant, computed as the fakes compute them, without recording the call.
class DescribingDBManager : public testing::FakeTenantDBManager {
 public:
  using FakeTenantDBManager::FakeTenantDBManager;
  TenantDB DescribeDatabase(const std::string&, const std::string& slug) override {
    return For(slug);
  }
};

struct Fixture : bench::BenchDatabase {
  std::unique_ptr<testing::CountingDB> counting;
  testing::Fakes fakes;
  std::shared_ptr<RunningRuntime> runtime = std::make_shared<RunningRuntime>();
  std::shared_ptr<DescribingDBManager> dbmgr = std::make_shared<DescribingDBManager>(fakes.log);
  std::shared_ptr<Reconciler> with_rollout;     // compares every tenant with what runs
  std::shared_ptr<Reconciler> without_rollout;  // only the final sync and activation
};

std::map<int64_t, Fixture*> fixtures;
Fixture* among_archived = nullptr;  // 10,000 active tenants beside kArchived

// Everything a no-op pass reads of each active tenant, in one statement: the
// tenant, its deployment, sign-in row, live import trials, workload and
// active revision, its other live revisions and its active routes.
constexpr std::string_view kFloorRead =
    "SELECT t.id, t.slug, t.state, t.kind, t.hosting_kind, t.public_host, t.created_at,\n"
    "    d.desired_image, d.actual_image, d.actual_state, d.image_pin, a.mode, a.providers,\n"
    "    (SELECT count(1) FROM snapshot_instance si JOIN tenant c ON c.id = si.tenant_id\n"
    "     WHERE c.state <> 'archived' AND si.source_tenant_id = t.id\n"
    "       AND si.purpose = 'import') AS trials,\n"
    "    w.id, w.active_revision_id, r.endpoint, r.container_id, r.container_name, r.state,\n"
    "    (SELECT count(1) FROM workload_revision o WHERE o.workload_id = w.id\n"
    "       AND o.id <> r.id AND o.state NOT IN ('retired', 'failed')) AS others,\n"
    "    (SELECT string_agg(rt.host || ' ' || rt.upstream_target, ',') FROM tenant_route rt\n"
    "     WHERE rt.tenant_id = t.id AND rt.status = 'active') AS routes\n"
    "FROM tenant t\n"
    "LEFT JOIN tenant_deployment d ON d.tenant_id = t.id\n"
    "LEFT JOIN tenant_auth a ON a.tenant_id = t.id\n"
    "LEFT JOIN managed_workload w ON w.tenant_id = t.id\n"
    "LEFT JOIN workload_revision r ON r.id = w.active_revision_id\n"
    "WHERE t.state = 'active'\n"
    "ORDER BY t.created_at DESC";

// The archived tenants come after the active ones, the newest: a read of
// the newest archived tenants finds them all archived.
Status Fill(Fixture& f, int tenants, int archived = 0) {
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::minutes(5));
  auto& db = *f.pool;
  const char* fill[] = {
      "INSERT INTO tenant (id, slug, display_name, state, hosting_kind, kind, created_at, "
      "updated_at) SELECT gen_random_uuid(), 'tenant-' || n, 'Tenant ' || n, "
      "CASE WHEN n > $1::int THEN 'archived' ELSE 'active' END, 'hosted', 'tenant', n, n "
      "FROM generate_series(1, $1::int + $2::int) n",
      "INSERT INTO tenant_deployment (id, tenant_id, desired_image, actual_image, "
      "release_channel, rollout_ring, desired_state, actual_state, created_at, updated_at) "
      "SELECT gen_random_uuid(), id, 'reg/vyrd:1', 'reg/vyrd:1', 'stable', 'prod', 'running', "
      "CASE WHEN state = 'active' THEN 'running' ELSE 'stopped' END, 1, 1 FROM tenant",
      "INSERT INTO managed_workload (id, tenant_id, workload_key, kind, desired_image, "
      "desired_state, created_at, updated_at) SELECT gen_random_uuid(), id, 'tenant:' || slug, "
      "'tenant', 'reg/vyrd:1', 'running', 1, 1 FROM tenant",
      "INSERT INTO workload_revision (id, workload_id, image_ref, image_digest, container_name, "
      "container_id, endpoint, state, created_at, updated_at) SELECT w.id, w.id, 'reg/vyrd:1', "
      "'sha256:1', 'c', 'c', '127.0.0.1:' || (10000 + t.created_at), 'active', 1, 1 FROM "
      "managed_workload w JOIN tenant t ON t.id = w.tenant_id",
      "UPDATE managed_workload SET active_revision_id = id",
      "INSERT INTO tenant_route (id, tenant_id, host, upstream_kind, upstream_target, status, "
      "created_at, updated_at) SELECT gen_random_uuid(), id, slug || '.example.test', "
      "'hosted_internal', '127.0.0.1:' || (10000 + created_at), 'active', 1, 1 FROM tenant",
  };
  for (const char* sql : fill) {
    auto r = sql == fill[0] ? db.ExecContext(ctx, sql, dbx::Args(tenants, archived))
                            : db.ExecContext(ctx, sql);
    if (!r) return Wrap(r.error(), sql);
  }
  (void)db.ExecContext(ctx, "ANALYZE");
  auto rows = db.QueryContext(ctx,
                              "SELECT t.id, w.id, '127.0.0.1:' || (10000 + t.created_at) FROM "
                              "tenant t JOIN managed_workload w ON w.tenant_id = t.id "
                              "WHERE t.state = 'active'");
  if (!rows) return Fail(rows.error());
  for (int i = 0; i < rows->Size(); ++i) {
    auto row = rows->At(i);
    std::string rev(row.Text(1));
    f.runtime->observations[std::string(row.Text(0))] =
        RuntimeObservation{rev, "sha256:1", "c", "c", std::string(row.Text(2))};
  }
  return {};
}

Result<Fixture*> NewFixture(int tenants, int archived) {
  auto database = bench::OpenBenchDatabase();
  if (!database) return Fail(database.error());
  auto f = std::make_unique<Fixture>();
  static_cast<bench::BenchDatabase&>(*f) = std::move(*database);
  f->counting = std::make_unique<testing::CountingDB>(*f->pool);
  if (auto st = Fill(*f, tenants, archived); !st) {
    return Wrap(st.error(), fmt::format("{} tenants, {} archived", tenants, archived));
  }
  Config cfg;
  cfg.BaseHost = "example.test";
  cfg.DefaultImage = "reg/vyrd:1";
  for (bool rollout : {true, false}) {
    cfg.RolloutActiveTenants = rollout;
    auto r = Reconciler::New(f->pool, db::New(*f->counting), f->runtime, f->fakes.routes,
                             f->fakes.mail, cfg);
    r->WithEdge(f->fakes.edge).WithTenantDB(f->dbmgr).WithOpenAI(f->fakes.openai);
    (rollout ? f->with_rollout : f->without_rollout) = r;
  }
  return f.release();
}

Status Setup() {
  for (int tenants : kSizes) {
    auto f = NewFixture(tenants, 0);
    if (!f) return Fail(f.error());
    fixtures[tenants] = *f;
  }
  auto f = NewFixture(10000, kArchived);
  if (!f) return Fail(f.error());
  among_archived = *f;
  return {};
}

void Teardown() {
  for (auto& [n, f] : fixtures) {
    f->pool->Close();
    delete f;
  }
  if (among_archived) {
    among_archived->pool->Close();
    delete among_archived;
  }
}

// The server's CPU per iteration, in milliseconds: wall time on a shared
// machine says little, CPU says what each side of the pass costs.
void ReportServerCpu(benchmark::State& state, Fixture& f, const std::map<int, double>& before) {
  if (before.empty() || state.iterations() == 0) return;
  double used = bench::ServerCpuSince(before, bench::ServerCpuSeconds(*f.pool));
  state.counters["server_cpu_ms"] = used * 1000 / static_cast<double>(state.iterations());
}

void NoOpPass(benchmark::State& state, Fixture& f, bool rollout) {
  Context ctx = Context::Background();
  auto& reconciler = rollout ? f.with_rollout : f.without_rollout;
  int64_t statements = 0;
  int64_t writes = 0;
  auto server_before = bench::ServerCpuSeconds(*f.pool);
  for (auto _ : state) {
    f.counting->Reset();
    if (auto st = reconciler->Step(ctx); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    statements = f.counting->statements;
    writes = f.counting->writes;
    state.PauseTiming();
    f.fakes.log->Clear();
    if (f.runtime->starts > 0 || !f.fakes.routes->routes.empty()) {
      state.SkipWithError("a tenant that needed nothing was rolled or routed");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["statements"] = static_cast<double>(statements);
  state.counters["writes"] = static_cast<double>(writes);
  ReportServerCpu(state, f, server_before);
}

void BM_NoOpPass(benchmark::State& state) {
  NoOpPass(state, *fixtures.at(state.range(0)), state.range(1) != 0);
}

// The same pass beside the archived tenants: within a small factor of the
// one without them, whatever their number.
void BM_NoOpPassAmongArchived(benchmark::State& state) {
  NoOpPass(state, *among_archived, state.range(2) != 0);
}

// The floor of the pass: the one read, its rows scanned into text.
void BM_OneSetWiseRead(benchmark::State& state) {
  Fixture& f = *fixtures.at(state.range(0));
  Context ctx = Context::Background();
  auto server_before = bench::ServerCpuSeconds(*f.pool);
  for (auto _ : state) {
    auto rows = f.pool->QueryContext(ctx, kFloorRead);
    if (!rows || rows->Size() != state.range(0)) {
      state.SkipWithError(rows ? "short read" : rows.error().Message().c_str());
      return;
    }
    size_t bytes = 0;
    for (int i = 0; i < rows->Size(); ++i) bytes += rows->At(i).Text(0).size();
    benchmark::DoNotOptimize(bytes);
  }
  ReportServerCpu(state, f, server_before);
}

void Sizes(benchmark::internal::Benchmark* b, bool with_rollout) {
  for (int n : kSizes) {
    if (with_rollout) {
      b->Args({n, 1})->Args({n, 0});
    } else {
      b->Arg(n);
    }
  }
}

BENCHMARK(BM_NoOpPass)
    ->ArgNames({"tenants", "rollout"})
    ->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, true); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_NoOpPassAmongArchived)
    ->ArgNames({"tenants", "archived", "rollout"})
    ->Args({10000, kArchived, 1})
    ->Args({10000, kArchived, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OneSetWiseRead)
    ->ArgName("tenants")
    ->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, false); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace steerd::reconcile

int main(int argc, char** argv) {
  return steerd::bench::Main(argc, argv, "set-up", steerd::reconcile::Setup,
                             steerd::reconcile::Teardown);
}
