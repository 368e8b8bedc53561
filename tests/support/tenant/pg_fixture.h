#pragma once

// A test suite on a throwaway migrated database whose tenants (and every row
// hanging off them) are removed before each test.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/pg/database_test.h"

namespace steerd::testrows {

class TenantTablesTest : public testpg::DatabaseTest<> {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    auto r = pool_->ExecContext(ctx_, "TRUNCATE tenant, backup, managed_workload CASCADE");
    ASSERT_TRUE(r) << r.error().Message();
  }
};

}  // namespace steerd::testrows
