// The backup overview, the metrics reads and the reads of the backup and
// drill schedulers through the control pool against a real server, over 5,000
// tenants with storage, deployments, workloads and revisions, 30 backups and 4
// restore drills each. Needs STEERD_TEST_PG_DSN (start the throwaway server
// with: eval "$(scripts/pg-test start)"); works in a database of its own that
// it drops at the end.
//
// With --explain it prints each read's plan (EXPLAIN ANALYZE, BUFFERS) before
// measuring, so reads that scan more than they return show themselves.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "db/queries.h"
#include "dbx/pool.h"
#include "support/bench_support.h"
#include "support/pg/recording_db.h"

namespace steerd::db {
namespace {

// These sizes reach the SQL as parameters, so the fill grows with them: 5,000 tenants give 150,000
// backups (5,000 * 30), 20,000 drills and 25,025 revisions, five for each tenant's workload and
// for five service workloads without a tenant.
constexpr int kTenants = 5000;
constexpr int kBackupsPerTenant = 30;
// The drill fill keeps backups whose day number divides by 30 / 4 = 7 in integer arithmetic, so
// days 7, 14, 21 and 28 give four drills. That quotient must not reach zero, so this may not
// exceed kBackupsPerTenant, and other values can miss the exact count: 8 gives a step of 3 and ten
// drills.
constexpr int kDrillsPerTenant = 4;
constexpr int kRevisionsPerWorkload = 5;

struct Fixture : bench::BenchDatabase {};

// Set by Setup and freed by the closing callback in main. Explain and BM_Read dereference it
// without a check, so they may run only after Setup succeeded.
Fixture* fixture = nullptr;

// The fleet, filled by the server itself. Instants are days apart so the
// latest rows are well defined; a tenant in twenty has a failed newest backup,
// one in ten is a preview, one in twenty is suspended, self-hosted or has no
// daily policy.
constexpr const char* kFill[] = {
    "INSERT INTO tenant (id, slug, display_name, state, hosting_kind, kind, created_at, "
    "updated_at) SELECT gen_random_uuid(), 'tenant-' || lpad(n::text, 5, '0'), 'Tenant ' || n, "
    "CASE WHEN n % 20 = 0 THEN 'suspended' WHEN n % 20 = 1 THEN 'provisioning' ELSE 'active' END, "
    "CASE WHEN n % 20 = 2 THEN 'self_host' ELSE 'hosted' END, "
    "CASE WHEN n % 10 = 3 THEN 'preview' ELSE 'tenant' END, n, n "
    "FROM generate_series(1, $1::int) n",

    "INSERT INTO tenant_storage (id, tenant_id, cluster, db_name, app_dsn, blob_ref, "
    "backup_policy, created_at, updated_at) SELECT gen_random_uuid(), id, 'main', 'db_' || slug, "
    "'dsn', 'blob', CASE WHEN created_at % 20 = 4 THEN 'none' ELSE 'daily' END, 1, 1 FROM tenant",

    "INSERT INTO tenant_deployment (id, tenant_id, desired_image, release_channel, rollout_ring, "
    "desired_state, actual_state, created_at, updated_at) SELECT gen_random_uuid(), id, 'img', "
    "'stable', 'ring0', 'running', 'running', 1, created_at FROM tenant",

    "INSERT INTO tenant_openai_credential (tenant_id, project_id, service_account_id, api_key, "
    "created_at, updated_at) SELECT id, 'p', 's', 'k', 1, 1 FROM tenant WHERE created_at % 5 <> 0",

    "INSERT INTO node (id, name, address, ssh_user, ssh_port, roles, status, created_at, "
    "updated_at) SELECT gen_random_uuid(), 'scratch-' || n, '10.0.0.' || n, 'root', 22, "
    "'scratch', 'active', 1, 1 FROM generate_series(1, 10) n",

    "INSERT INTO backup (id, tenant_id, snapshot_ref, kind, started_at, finished_at, status, "
    "size_bytes, restore_tested_at, created_at) SELECT gen_random_uuid(), t.id, 'snap', "
    "CASE WHEN d % 7 = 0 THEN 'manual' ELSE 'scheduled' END, d * 86400000::bigint + t.created_at, "
    "d * 86400000::bigint + t.created_at + 60000, "
    "CASE WHEN d = $1::int AND t.created_at % 20 = 5 THEN 'failed' ELSE 'ok' END, 1000000, "
    "CASE WHEN d % 10 = 0 THEN d * 86400000::bigint + 3600000 END, d * 86400000::bigint "
    "FROM tenant t, generate_series(1, $1::int) d",

    "INSERT INTO restore_drill (id, tenant_id, backup_id, node_id, started_at, finished_at, "
    "status, endpoints_total, endpoints_equal, endpoints_discounted, created_at, kind) "
    "SELECT gen_random_uuid(), b.tenant_id, b.id, (SELECT id FROM node ORDER BY name LIMIT 1), "
    "b.started_at + 7200000, b.started_at + 7260000, 'ok', 40, 39, 1, b.started_at + 7200000, "
    "'scheduled' FROM backup b WHERE (b.started_at / 86400000) % ($1::int / $2::int) = 0",

    "INSERT INTO managed_workload (id, tenant_id, workload_key, kind, desired_image, "
    "desired_state, created_at, updated_at, observed_state, last_checked_at) "
    "SELECT gen_random_uuid(), id, kind || ':' || slug, kind, 'img', 'running', 1, 1, 'healthy', "
    "1 FROM tenant UNION ALL SELECT gen_random_uuid(), NULL, 'service:svc-' || n, 'service', "
    "'img', 'running', 1, 1, 'healthy', NULL FROM generate_series(1, 5) n",

    "INSERT INTO workload_revision (id, workload_id, image_ref, image_digest, container_name, "
    "container_id, endpoint, state, created_at, updated_at) SELECT gen_random_uuid(), w.id, "
    "'img', 'sha', 'c', 'cid', 'e', CASE WHEN r = $1::int THEN 'active' ELSE 'retired' END, r, r "
    "FROM managed_workload w, generate_series(1, $1::int) r",
};

// Opens the database and fills it in the order of kFill, which matters: storage, deployments and
// backups select from tenant, drills from backup and node, revisions from managed_workload. The
// first failing step ends the set-up.
Status Setup() {
  auto database = bench::OpenBenchDatabase();
  if (!database) return Fail(database.error());
  fixture = new Fixture;
  static_cast<bench::BenchDatabase&>(*fixture) = std::move(*database);
  // One deadline covers all nine fill statements and the ANALYZE together, not five minutes each.
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::minutes(5));
  // Entry i holds the parameters of kFill[i], matched by position alone; {} goes with a statement
  // that takes none. A new fill statement needs its entry at the same index.
  const dbx::Params args[] = {dbx::Args(kTenants),
                              {},
                              {},
                              {},
                              {},
                              dbx::Args(kBackupsPerTenant),
                              dbx::Args(kBackupsPerTenant, kDrillsPerTenant),
                              {},
                              dbx::Args(kRevisionsPerWorkload)};
  // Catches a missing or extra entry at compile time, though not two entries in the wrong order.
  static_assert(std::size(kFill) == std::size(args));
  for (size_t i = 0; i < std::size(kFill); ++i) {
    if (auto r = fixture->pool->ExecContext(ctx, kFill[i], args[i]); !r) {
      return Wrap(r.error(), "fill step " + std::to_string(i + 1));
    }
  }
  // Gives the planner fresh statistics after the bulk inserts. Without them it could choose plans
  // from missing or outdated row counts, and both the timings and the printed plans would mislead.
  if (auto r = fixture->pool->ExecContext(ctx, "ANALYZE"); !r) return Fail(r.error());
  return {};
}

struct Read {
  const char* name;
  std::function<Result<size_t>(Queries&, const Context&)> run;  // rows returned
};

template <typename T>
Result<size_t> Count(const Result<std::vector<T>>& r) {
  if (!r) return Fail(r.error());
  return r->size();
}

// BM_Read receives pointers to these elements, so the array has to outlive the benchmark run,
// which its static storage ensures.
const Read kReads[] = {
    {"BackupOverview",
     [](Queries& q, const Context& c) { return Count(q.backups.BackupOverview(c)); }},
    {"MetricsRestoreDrill",
     [](Queries& q, const Context& c) -> Result<size_t> {
       // A single answer rather than a vector, so any success counts as one row, whatever it
       // holds.
       auto r = q.metrics.MetricsRestoreDrill(c);
       if (!r) return Fail(r.error());
       return 1;
     }},
    {"MetricsTenantBackups",
     [](Queries& q, const Context& c) { return Count(q.metrics.MetricsTenantBackups(c)); }},
    {"MetricsTenantOpenAICredentials",
     [](Queries& q, const Context& c) {
       return Count(q.metrics.MetricsTenantOpenAICredentials(c));
     }},
    {"MetricsTenantStates",
     [](Queries& q, const Context& c) { return Count(q.metrics.MetricsTenantStates(c)); }},
    {"MetricsServiceWorkloads",
     [](Queries& q, const Context& c) { return Count(q.metrics.MetricsServiceWorkloads(c)); }},
    // The schedulers' reads walk every tenant as well.
    {"ListTenantsDueScheduledBackup",
     [](Queries& q, const Context& c) {
       // The braces make the product 64-bit: 30 * 86,400,000 is 2,592,000,000, more than a 32-bit
       // int holds. The value equals created_at of each tenant's newest backup, whose started_at
       // lies 1 to 5,000 ms later, by the tenant's number.
       return Count(
           q.backups.ListTenantsDueScheduledBackup(c, int64_t{kBackupsPerTenant} * 86400000));
     }},
    {"NextRestoreDrillCandidate",
     [](Queries& q, const Context& c) -> Result<size_t> {
       auto r = q.drills.NextRestoreDrillCandidate(c);
       if (!r) return Fail(r.error());
       return 1;
     }},
    {"MetricsWorkloadRevisions",
     [](Queries& q, const Context& c) { return Count(q.metrics.MetricsWorkloadRevisions(c)); }},
};

void BM_Read(benchmark::State& state, const Read* read) {
  Queries q(*fixture->pool);
  Context ctx = Context::Background();
  size_t rows = 0;
  for (auto _ : state) {
    auto r = read->run(q, ctx);
    if (!r) {
      // SkipWithError marks the run as failed but does not leave the loop, so the break has to.
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    rows = *r;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// Runs each read through a recorder around the pool, then sends the recorded SQL with the same
// arguments behind EXPLAIN. ANALYZE really executes the statement, so a read runs twice here, and
// all reads share the two minutes.
Status Explain() {
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  for (const auto& read : kReads) {
    // A new recorder for each read keeps its SQL apart from the previous one's.
    testpg::RecordingDB rec(*fixture->pool);
    Queries q(rec);
    auto rows = read.run(q, ctx);
    if (!rows) return Wrap(rows.error(), read.name);
    auto plan = fixture->pool->QueryContext(ctx, "EXPLAIN (ANALYZE, BUFFERS) " + rec.sql, rec.args);
    if (!plan) return Wrap(plan.error(), std::string("explain ") + read.name);
    std::printf("== %s (%zu rows)\n", read.name, *rows);
    for (int i = 0; i < plan->Size(); ++i) {
      // The precision prints exactly size() bytes, so the text needs no terminating zero; printf
      // expects an int there, hence the cast.
      std::printf("%.*s\n", static_cast<int>(plan->At(i).Text(0).size()),
                  plan->At(i).Text(0).data());
    }
  }
  return {};
}

}  // namespace
}  // namespace steerd::db

int main(int argc, char** argv) {
  bool explain = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--explain") == 0) explain = true;
  }
  using steerd::db::fixture;
  // Fills, explains, then registers. An error on the way returns before any benchmark is
  // registered, and the plans are printed ahead of the timings.
  auto setup = [explain]() -> steerd::Status {
    if (auto st = steerd::db::Setup(); !st) return st;
    if (explain) {
      if (auto st = steerd::db::Explain(); !st) return st;
    }
    for (const auto& read : steerd::db::kReads) {
      // The loop variable is a reference, so &read points into kReads; a copy would dangle once
      // the loop moves on. Real time is measured because the client largely waits for the server,
      // which its own CPU time would not show.
      benchmark::RegisterBenchmark(read.name, steerd::db::BM_Read, &read)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    return {};
  };
  return steerd::bench::Main(argc, argv, "db_catalogue_bench", setup, [] {
    fixture->pool->Close();
    delete fixture;
  });
}
