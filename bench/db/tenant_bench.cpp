// Tenant reads through the control pool against a real server: GetTenant by
// id, ListTenants over 10,000 rows (a page of 50, also in one state, beside
// the floor of a page: 50 rows read in no order; all 10,000 beside the same
// statement's answer left undecoded), and one read by each statement path.
// Needs STEERD_TEST_PG_DSN (start the throwaway server with:
// eval "$(scripts/pg-test start)"); works in a database of its own that it
// drops at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include "db/queries.h"
#include "db/tenant_row.h"
#include "dbx/conn.h"
#include "dbx/pool.h"
#include "support/bench_support.h"

namespace steerd::db {
namespace {

constexpr int kTenants = 10000;

struct Fixture : bench::BenchDatabase {
  std::vector<std::string> ids;
};

Fixture* fixture = nullptr;

Status Setup() {
  auto database = bench::OpenBenchDatabase();
  if (!database) return Fail(database.error());
  fixture = new Fixture;
  static_cast<bench::BenchDatabase&>(*fixture) = std::move(*database);
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  auto filled = fixture->pool->ExecContext(
      ctx,
      "INSERT INTO tenant (id, slug, display_name, state, hosting_kind, kind, created_at, "
      "updated_at, public_host) SELECT gen_random_uuid(), 'tenant-' || n, 'Tenant ' || n, "
      "CASE WHEN n % 10 = 0 THEN 'provisioning' ELSE 'active' END, 'hosted', 'tenant', n, n, "
      "'tenant-' || n || '.example.org' FROM generate_series(1, $1::int) n",
      dbx::Args(kTenants));
  if (!filled) return Fail(filled.error());
  auto rows = fixture->pool->QueryContext(ctx, "SELECT id FROM tenant");
  if (!rows) return Fail(rows.error());
  for (int i = 0; i < rows->Size(); ++i) fixture->ids.emplace_back(rows->At(i).Text(0));
  (void)fixture->pool->ExecContext(ctx, "ANALYZE tenant");
  return {};
}

void BM_GetTenant(benchmark::State& state) {
  Queries q(*fixture->pool);
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  std::uniform_int_distribution<size_t> pick(0, fixture->ids.size() - 1);
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto t = q.tenants.GetTenant(ctx, fixture->ids[pick(rng)]);
    if (!t) {
      state.SkipWithError(t.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(t->Slug);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetTenant)->Threads(1)->Threads(8)->UseRealTime();

void BM_ListTenants(benchmark::State& state) {
  Queries q(*fixture->pool);
  Context ctx = Context::Background();
  const auto limit = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    auto list = q.tenants.ListTenants(ctx, {std::nullopt, 0, limit});
    if (!list || static_cast<int32_t>(list->size()) != std::min(limit, kTenants)) {
      state.SkipWithError(list ? "short list" : list.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(list->data());
  }
  state.SetItemsProcessed(state.iterations() * std::min<int64_t>(limit, kTenants));
}
BENCHMARK(BM_ListTenants)->Arg(50)->Arg(kTenants)->Unit(benchmark::kMillisecond);

// The floor of ListTenants: its statement, run the same way on the same pool,
// the answer received whole but not decoded into records.
void BM_ListTenantsFloor(benchmark::State& state) {
  Context ctx = Context::Background();
  const auto limit = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    auto rows =
        fixture->pool->QueryContext(ctx,
                                    "SELECT " STEERD_TENANT_COLUMNS
                                    " FROM tenant WHERE ($1::text IS NULL OR state = $1::text) "
                                    "ORDER BY created_at DESC OFFSET $2 LIMIT $3",
                                    dbx::Args(std::nullopt, 0, limit));
    if (!rows || rows->Size() != std::min(limit, kTenants)) {
      state.SkipWithError(rows ? "short read" : rows.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(rows->At(0).Text(0));
  }
  state.SetItemsProcessed(state.iterations() * std::min<int64_t>(limit, kTenants));
}
BENCHMARK(BM_ListTenantsFloor)->Arg(kTenants)->Unit(benchmark::kMillisecond);

// A page of 50, newest first, of the tenants in one state: 0 "active" (nine
// in ten), 1 "provisioning" (one in ten).
void BM_ListTenantsInState(benchmark::State& state) {
  Queries q(*fixture->pool);
  Context ctx = Context::Background();
  const std::string wanted = state.range(0) == 0 ? "active" : "provisioning";
  for (auto _ : state) {
    auto list = q.tenants.ListTenants(ctx, {wanted, 0, 50});
    if (!list || list->size() != 50) {
      state.SkipWithError(list ? "short list" : list.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(list->data());
  }
}
BENCHMARK(BM_ListTenantsInState)
    ->ArgName("provisioning")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor of a page: 50 whole tenant rows in one round trip, in whatever
// order the table holds them, so nothing is sorted or walked in order.
void BM_TenantPageFloor(benchmark::State& state) {
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto rows = fixture->pool->QueryContext(ctx, "SELECT * FROM tenant LIMIT $1", dbx::Args(50));
    if (!rows || rows->Size() != 50) {
      state.SkipWithError(rows ? "short read" : rows.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(rows->At(49).Text(0));
  }
}
BENCHMARK(BM_TenantPageFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// One tenant's slug by id through the three paths a statement can take on a
// connection: 0, the id inlined as literal text (no parameters: parsed and
// planned on every call); 1, the id as a parameter (prepared once, then run
// from the prepared form); 2, a parameter but more distinct texts than a
// connection keeps prepared, cycled in order (each call drops one prepared
// form and prepares another).
void BM_StatementPath(benchmark::State& state) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, fixture->ids.size() - 1);
  Context ctx = Context::Background();
  const int64_t path = state.range(0);
  const size_t texts = dbx::Conn::kPreparedLimit + 1;
  size_t turn = 0;
  for (auto _ : state) {
    const std::string& id = fixture->ids[pick(rng)];
    Result<dbx::Row> row = Fail("unset");
    if (path == 0) {
      row = fixture->pool->QueryRowContext(ctx, "SELECT slug FROM tenant WHERE id = '" + id + "'");
    } else if (path == 1) {
      row = fixture->pool->QueryRowContext(ctx, "SELECT slug FROM tenant WHERE id = $1",
                                           dbx::Args(id));
    } else {
      row = fixture->pool->QueryRowContext(
          ctx, "SELECT slug FROM tenant WHERE id = $1 -- " + std::to_string(turn++ % texts),
          dbx::Args(id));
    }
    if (!row) {
      state.SkipWithError(row.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(row->Text(0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatementPath)->ArgName("path")->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace
}  // namespace steerd::db

int main(int argc, char** argv) {
  using steerd::db::fixture;
  return steerd::bench::Main(argc, argv, "db_bench", steerd::db::Setup, [] {
    fixture->pool->Close();
    delete fixture;
  });
}
