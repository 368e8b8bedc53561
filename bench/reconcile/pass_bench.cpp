// One reconcile pass over 1,000 active tenants that need nothing: each runs
// its image and spec, its route points at its active revision. The workload
// runtime and the edge are in-process fakes; the control database is real.
// Reports the pass time and the database round trips per tenant. Needs
// STEERD_TEST_PG_DSN (start the throwaway server with:
// eval "$(scripts/pg-test start)"); works in a database of its own.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>

#include "db/queries.h"
#include "dbx/pool.h"
#include "reconcile/reconciler.h"
#include "support/bench_support.h"
#include "support/reconcile/fakes.h"

namespace steerd::reconcile {
namespace {

constexpr int kTenants = 1000;

// Counts the statements that reach the database.
class CountingDB : public dbx::DBTX {
 public:
  explicit CountingDB(dbx::DBTX& inner) : inner_(inner) {}
  Result<int64_t> ExecContext(const Context& ctx, std::string_view sql,
                              const dbx::Params& args) override {
    ++count;
    return inner_.ExecContext(ctx, sql, args);
  }
  Result<dbx::Rows> QueryContext(const Context& ctx, std::string_view sql,
                                 const dbx::Params& args) override {
    ++count;
    return inner_.QueryContext(ctx, sql, args);
  }
  std::atomic<int64_t> count{0};

 private:
  dbx::DBTX& inner_;
};

struct Fixture : bench::BenchDatabase {
  std::unique_ptr<CountingDB> counting;
  testing::Fakes fakes;
  std::shared_ptr<Reconciler> with_rollout;     // compares every tenant with what runs
  std::shared_ptr<Reconciler> without_rollout;  // only the final sync and activation
};

Fixture* fixture = nullptr;

Status Setup() {
  auto database = bench::OpenBenchDatabase();
  if (!database) return Fail(database.error());
  fixture = new Fixture;
  static_cast<bench::BenchDatabase&>(*fixture) = std::move(*database);
  fixture->counting = std::make_unique<CountingDB>(*fixture->pool);
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  auto& db = *fixture->pool;
  const char* fill[] = {
      "INSERT INTO tenant (id, slug, display_name, state, hosting_kind, kind, created_at, "
      "updated_at) SELECT gen_random_uuid(), 'tenant-' || n, 'Tenant ' || n, 'active', "
      "'hosted', 'tenant', n, n FROM generate_series(1, $1::int) n",
      "INSERT INTO tenant_deployment (id, tenant_id, desired_image, actual_image, "
      "release_channel, rollout_ring, desired_state, actual_state, created_at, updated_at) "
      "SELECT gen_random_uuid(), id, 'reg/vyrd:1', 'reg/vyrd:1', 'stable', 'prod', 'running', "
      "'running', 1, 1 FROM tenant",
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
    auto r =
        sql == fill[0] ? db.ExecContext(ctx, sql, dbx::Args(kTenants)) : db.ExecContext(ctx, sql);
    if (!r) return Wrap(r.error(), sql);
  }
  (void)db.ExecContext(ctx, "ANALYZE");
  auto rows = db.QueryContext(ctx,
                              "SELECT t.id, w.id, '127.0.0.1:' || (10000 + t.created_at) FROM "
                              "tenant t JOIN managed_workload w ON w.tenant_id = t.id");
  if (!rows) return Fail(rows.error());
  for (int i = 0; i < rows->Size(); ++i) {
    auto row = rows->At(i);
    std::string rev(row.Text(1));
    fixture->fakes.node->observations[std::string(row.Text(0))] =
        RuntimeObservation{rev, "sha256:1", "c", "c", std::string(row.Text(2))};
  }
  Config cfg;
  cfg.BaseHost = "example.test";
  cfg.DefaultImage = "reg/vyrd:1";
  auto& f = fixture->fakes;
  for (bool rollout : {true, false}) {
    cfg.RolloutActiveTenants = rollout;
    auto r =
        Reconciler::New(fixture->pool, db::New(*fixture->counting), f.node, f.routes, f.mail, cfg);
    r->WithEdge(f.edge).WithTenantDB(f.dbmgr).WithOpenAI(f.openai);
    (rollout ? fixture->with_rollout : fixture->without_rollout) = r;
  }
  return {};
}

void BM_NoOpPass(benchmark::State& state) {
  Context ctx = Context::Background();
  auto& reconciler = state.range(0) ? fixture->with_rollout : fixture->without_rollout;
  int64_t trips = 0;
  for (auto _ : state) {
    fixture->counting->count = 0;
    if (auto st = reconciler->Step(ctx); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    trips = fixture->counting->count;
    state.PauseTiming();
    fixture->fakes.log->Clear();
    fixture->fakes.routes->routes.clear();
    fixture->fakes.node->prunes.clear();
    if (!fixture->fakes.node->started.empty()) {
      state.SkipWithError("a tenant that needed nothing was rolled");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["round_trips_per_tenant"] = static_cast<double>(trips) / kTenants;
}
BENCHMARK(BM_NoOpPass)
    ->ArgName("rollout")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace steerd::reconcile

int main(int argc, char** argv) {
  return steerd::bench::Main(argc, argv, "set-up", steerd::reconcile::Setup);
}
