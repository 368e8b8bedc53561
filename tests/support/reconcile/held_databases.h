#pragma once

// The tenant databases a pass makes for real on the tests' PostgreSQL server,
// with a gate that holds the pass once one tenant's database is ensured: the
// pass then stands at "ensure storage" of that tenant, its database and role
// made, its storage row and everything after still to come.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "dbx/dbtx.h"
#include "reconcile/ports/collaborators.h"
#include "support/reconcile/gate.h"
#include "tenantdb/manager.h"
#include "tenantdb/names.h"

namespace steerd::reconcile::testing {

class HeldDatabases final : public TenantDBManager {
 public:
  HeldDatabases(std::shared_ptr<tenantdb::Manager> real, std::string held)
      : real_(std::move(real)), held_(std::move(held)) {}

  Gate gate;

  std::string AccessSigningKey(const std::string& tenant_id) override {
    return real_->AccessSigningKey(tenant_id);
  }
  Result<ImportRecord> CaptureImportRecord(const Context& ctx, const std::string& tenant_id,
                                           const std::string& slug) override {
    return real_->CaptureImportRecord(ctx, tenant_id, slug);
  }
  TenantDB DescribeDatabase(const std::string& tenant_id, const std::string& slug) override {
    return real_->DescribeDatabase(tenant_id, slug);
  }
  Status DropDatabase(const Context& ctx, const std::string& tenant_id,
                      const std::string& slug) override {
    return real_->DropDatabase(ctx, tenant_id, slug);
  }
  Result<TenantDB> EnsureDatabase(const Context& ctx, const std::string& tenant_id,
                                  const std::string& slug) override {
    auto made = real_->EnsureDatabase(ctx, tenant_id, slug);
    if (slug == held_) gate.Pass();
    return made;
  }
  Result<TenantDB> ResetDatabase(const Context& ctx, const std::string& tenant_id,
                                 const std::string& slug) override {
    return real_->ResetDatabase(ctx, tenant_id, slug);
  }
  Status RestoreImportRecord(const Context& ctx, const std::string& tenant_id,
                             const std::string& slug, const ImportRecord& record) override {
    return real_->RestoreImportRecord(ctx, tenant_id, slug, record);
  }

 private:
  std::shared_ptr<tenantdb::Manager> real_;
  std::string held_;
};

// Whether the tenant's database or its login role is on the server `db`
// reaches.
inline bool TenantDatabaseMade(dbx::DBTX& db, const Context& ctx, const std::string& slug) {
  auto names = tenantdb::TenantNames(slug);
  auto row = db.QueryRowContext(ctx,
                                "SELECT (SELECT count(*) FROM pg_database WHERE datname = $1) + "
                                "(SELECT count(*) FROM pg_roles WHERE rolname = $2)",
                                dbx::Args(names.database, names.role));
  EXPECT_TRUE(row) << row.error().Message();
  return !row || row->Text(0) != "0";
}

}  // namespace steerd::reconcile::testing
