/*
 * Gives benchmark programs their database, their main and a measure of the CPU time spent in the
 * PostgreSQL server. A benchmark takes one snapshot of the server processes before its work and
 * one after, and the difference of the two is the cost. Snapshots hold running totals, so a single
 * one says little by itself.
 */
#include "support/bench_support.h"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/memory.h"

namespace steerd::bench {

Result<BenchDatabase> OpenBenchDatabase() {
  auto database = testpg::TestDatabase::Create(testpg::kMigrated);
  if (!database) return Fail(database.error());
  auto pool = dbx::Pool::Create((*database)->DSN(), dbx::kControlPoolDefaults);
  if (!pool) return Fail(pool.error());
  // The pool is the later member and is therefore released before the database it connects to.
  return BenchDatabase{std::move(*database), std::move(*pool)};
}

std::map<int, double> ServerCpuSeconds(dbx::Pool& pool) {
  std::map<int, double> out;
  auto rows = pool.QueryContext(
      Context::Background(), "SELECT pid FROM pg_stat_activity WHERE datname = current_database()");
  if (!rows) return out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int i = 0; i < rows->Size(); ++i) {
    int64_t pid = 0;
    if (!rows->At(i).Scan(pid)) continue;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    // A process that has ended since the query is left out.
    if (!std::getline(stat, line)) continue;
    // The fields after the parenthesised name: utime and stime are the 12th
    // and 13th of them.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int f = 1; f <= 13 && rest >> field; ++f) {
      if (f >= 12) ticks += std::stod(field);
    }
    // With 100 ticks a second, a utime of 150 and a stime of 50 give 2.0 seconds.
    out[static_cast<int>(pid)] = ticks / tick;
  }
  return out;
}

double ServerCpuSince(const std::map<int, double>& before, const std::map<int, double>& after) {
  double used = 0;
  for (const auto& [pid, seconds] : after) {
    // A process new since the first snapshot counts in full: {10: 1.0} and then {10: 1.5, 11: 0.2}
    // give 0.7.
    auto it = before.find(pid);
    used += seconds - (it == before.end() ? 0 : it->second);
  }
  return used;
}

int Main(int argc, char** argv, std::string_view name, const std::function<Status()>& setup,
         const std::function<void()>& teardown) {
  // Measured as the daemon runs: with its allocator settings.
  ReturnLargeBlocksWhenFreed();
  benchmark::Initialize(&argc, argv);
  if (auto st = setup(); !st) {
    std::fprintf(stderr, "%s: %s\n", std::string(name).c_str(), st.error().Message().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (teardown) teardown();
  return 0;
}

}  // namespace steerd::bench
