#pragma once

// A throwaway database per test suite on the PostgreSQL server named by
// STEERD_TEST_PG_DSN (start one with: eval "$(scripts/pg-test start)").
//
// Each TestDatabase is a fresh database with a unique name, so test binaries
// may run in parallel against one server; it is dropped (with any sessions
// still on it) when the object is destroyed. Tests FAIL, not skip, when the
// variable is missing: Create then returns an error saying so.
//
// Test suites derive from testpg::DatabaseTest (support/pg/database_test.h),
// which makes one per suite and hands each test a pool on it; db_->DSN() is
// its connection string.
//
// Link the test with steerd_dbx.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "dbx/conn.h"
#include "dbx/dsn.h"
#include "dbx/migrate.h"
#include "dbx/pool.h"

namespace steerd::testpg {

enum Layout { kEmpty, kMigrated };

// The server's connection string from STEERD_TEST_PG_DSN.
inline Result<std::string> ServerDSN() {
  const char* dsn = std::getenv("STEERD_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    return Fail(
        "STEERD_TEST_PG_DSN is not set; start the test server with "
        "eval \"$(scripts/pg-test start)\"");
  }
  return std::string(dsn);
}

class TestDatabase {
 public:
  // A new empty database, or one with every control migration applied.
  static Result<std::unique_ptr<TestDatabase>> Create(Layout layout = kMigrated) {
    auto server = ServerDSN();
    if (!server) return Fail(server.error());
    static std::atomic<int> counter{0};
    std::random_device rd;
    std::string name = "steerd_t_" + std::to_string(getpid()) + "_" + std::to_string(counter++) +
                       "_" + std::to_string(rd() % 1000000);
    Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto admin = dbx::Conn::Connect(ctx, *server);
    if (!admin) return Wrap(admin.error(), "connect to the test server");
    // CREATE DATABASE copies template1 and fails (55006) while another
    // session is copying it too; parallel test processes simply try again.
    for (int attempt = 0;; ++attempt) {
      auto r = (*admin)->ExecContext(ctx, "CREATE DATABASE " + name);
      if (r) break;
      if (r.error().SqlState() != "55006" || attempt == 50) {
        return Wrap(r.error(), "create test database");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + rd() % 100));
    }
    auto dsn = dbx::WithDatabase(*server, name);
    if (!dsn) return Fail(dsn.error());
    std::unique_ptr<TestDatabase> db(new TestDatabase(*server, name, *dsn));
    if (layout == kMigrated) {
      auto pool = db->Pool();
      if (!pool) return Fail(pool.error());
      if (auto st = dbx::Migrate(ctx, **pool, dbx::ControlSchema()); !st) return Fail(st.error());
    }
    return db;
  }

  ~TestDatabase() {
    if (pool_) pool_->Close();
    Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    if (auto admin = dbx::Conn::Connect(ctx, server_)) {
      (void)(*admin)->ExecContext(ctx, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
  }

  const std::string& Name() const { return name_; }
  const std::string& DSN() const { return dsn_; }

  // A pool on the database, made on first use with generous limits.
  Result<std::shared_ptr<dbx::Pool>> Pool() {
    if (!pool_) {
      auto pool = dbx::Pool::Create(dsn_, dbx::PoolConfig{8, 8, {}, {}});
      if (!pool) return Fail(pool.error());
      pool_ = *pool;
    }
    return pool_;
  }

 private:
  TestDatabase(std::string server, std::string name, std::string dsn)
      : server_(std::move(server)), name_(std::move(name)), dsn_(std::move(dsn)) {}

  std::string server_;
  std::string name_;
  std::string dsn_;
  std::shared_ptr<dbx::Pool> pool_;
};

}  // namespace steerd::testpg
