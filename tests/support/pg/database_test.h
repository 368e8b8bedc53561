#pragma once

// The base of every test suite on a throwaway database: the database is
// made once before the suite's first test (migrated, or empty) and dropped
// after its last; each test gets the pool on it and a context bounded by a
// minute. A fixture that has its own SetUp calls this one first.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/pg/test_database.h"

namespace steerd::testpg {

template <Layout kLayout = kMigrated>
class DatabaseTest : public ::testing::Test {
 protected:
  // A missing server fails every test of the suite: a fatal failure here
  // would have them reported as skipped.
  static void SetUpTestSuite() {
    auto db = TestDatabase::Create(kLayout);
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
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = *pool;
  }

  static inline std::unique_ptr<TestDatabase> db_;
  static inline std::string setup_error_;
  std::shared_ptr<dbx::Pool> pool_;
  Context ctx_ = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
};

}  // namespace steerd::testpg
