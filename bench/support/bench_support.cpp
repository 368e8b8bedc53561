#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace steerd::bench {

Result<BenchDatabase> OpenBenchDatabase() {
  auto database = testpg::TestDatabase::Create(testpg::kMigrated);
  if (!database) return Fail(database.error());
  auto pool = dbx::Pool::Create((*database)->DSN(), dbx::kControlPoolDefaults);
  if (!pool) return Fail(pool.error());
  return BenchDatabase{std::move(*database), std::move(*pool)};
}

int Main(int argc, char** argv, std::string_view name, const std::function<Status()>& setup,
         const std::function<void()>& teardown) {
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
