#pragma once

// What the benchmark programs share: a migrated throwaway database with a
// pool of the control pool's default limits, and the program's main.

#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "dbx/pool.h"
#include "support/pg/test_database.h"

namespace steerd::bench {

// Reads STEERD_TEST_PG_DSN like the tests; dropped with the object.
struct BenchDatabase {
  std::unique_ptr<testpg::TestDatabase> database;
  std::shared_ptr<dbx::Pool> pool;
};

Result<BenchDatabase> OpenBenchDatabase();

// CPU seconds each server process of the pool's database has used so far,
// by process id, read from /proc: the server runs on this machine. Empty
// when the server's processes cannot be read.
std::map<int, double> ServerCpuSeconds(dbx::Pool& pool);

// CPU seconds the server processes in after used since before was taken.
double ServerCpuSince(const std::map<int, double>& before, const std::map<int, double>& after);

// Parses the benchmark flags, runs the set-up (a failure is printed under
// the program's name and ends it with 1), runs the benchmarks, then the
// tear-down. The answer is the exit code.
int Main(int argc, char** argv, std::string_view name, const std::function<Status()>& setup,
         const std::function<void()>& teardown = {});

}  // namespace steerd::bench
