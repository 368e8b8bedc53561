#pragma once

// A test suite on a throwaway migrated database whose tenants (and every row
// hanging off them) are removed before each test.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/pg/test_database.h"

namespace steerd::testrows {

class TenantTablesTest : public ::testing::Test {
 protected:
  // A missing server fails every test of the suite (a fatal failure here
  // would have them reported as skipped).
  static void SetUpTestSuite() {
    auto db = testpg::TestDatabase::Create(testpg::kMigrated);
    if (!db) {
      setup_error_ = db.error().Message();
      return;
    }
    db_ = std::move(*db);
  }
  static void TearDownTestSuite() { db_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(db_) << setup_error_;
    auto pool = db_->Pool();
    ASSERT_TRUE(pool);
    pool_ = *pool;
    auto r = pool_->ExecContext(ctx_, "TRUNCATE tenant, backup, managed_workload CASCADE");
    ASSERT_TRUE(r) << r.error().Message();
  }

  static inline std::unique_ptr<testpg::TestDatabase> db_;
  static inline std::string setup_error_;
  std::shared_ptr<dbx::Pool> pool_;
  Context ctx_ = Context::Background();
};

}  // namespace steerd::testrows
