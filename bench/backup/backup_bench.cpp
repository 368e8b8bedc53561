// One scheduled backup of a tenant whose archive is 200 MB: pulled from the
// stand-in tenant daemon over loopback, checked, digested, its ledger
// extracted, and stored in a fresh local restic repository. Reports the wall
// time and the peak resident memory of this process (the backup service and
// the in-process stand-in) and of the restic child, so a pipeline that holds
// the archive in memory shows itself. Needs STEERD_TEST_PG_DSN (start the
// throwaway server with: eval "$(scripts/pg-test start)") and restic.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "backup/service.h"
#include "support/backup/fake_tenant.h"
#include "support/backup/tenant_rows.h"
#include "support/backup/zip_writer.h"
#include "support/pg/test_database.h"

namespace steerd::backup {
namespace {

namespace fs = std::filesystem;
using runtime::systemd::ExecCommander;

constexpr int64_t kArchiveBytes = 200LL << 20;

double PeakMiB(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_ScheduledBackupOf200MB(benchmark::State& state) {
  auto db = testpg::TestDatabase::Create(testpg::kMigrated);
  if (!db) {
    state.SkipWithError(db.error().Message().c_str());
    return;
  }
  auto pool = (*db)->Pool();
  const fs::path dir =
      fs::temp_directory_path() / ("steerd-backup-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string archive = (dir / "archive.zip").string();
  backuptest::WriteTenantArchive(archive, kArchiveBytes);

  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive);
  std::string id = backuptest::RunningTenant(**pool, "bench", daemon.endpoint());
  db::Queries q(**pool);
  Settings s;
  s.repository = (dir / "repo").string();
  s.password = "bench-password";
  s.env = {"RESTIC_CACHE_DIR=" + (dir / "cache").string()};
  s.storage_root = (dir / "tenants").string();
  Service svc(q, std::make_shared<ExecCommander>(), std::make_shared<backuptest::FixedKey>(), s);
  if (auto st = svc.restic().EnsureRepository(Context::Background()); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  const double before = PeakMiB(RUSAGE_SELF);
  for (auto _ : state) {
    if (auto st = svc.Run(Context::Background(), id, kScheduled); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  state.counters["archive_MiB"] = static_cast<double>(kArchiveBytes >> 20);
  state.counters["self_peak_rss_MiB_before"] = before;
  state.counters["self_peak_rss_MiB"] = PeakMiB(RUSAGE_SELF);
  state.counters["restic_peak_rss_MiB"] = PeakMiB(RUSAGE_CHILDREN);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kArchiveBytes);
  fs::remove_all(dir);
}
// The first backup is the honest one: a second would be deduplicated.
BENCHMARK(BM_ScheduledBackupOf200MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace steerd::backup

BENCHMARK_MAIN();
