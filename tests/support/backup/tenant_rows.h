#pragma once

// Rows and keys the backup tests share: a running tenant whose active
// revision the stand-in daemon serves, and the signing key both sides hold.

#include <gtest/gtest.h>

#include <string>

#include "backup/service.h"
#include "support/tenant/rows.h"

namespace steerd::backuptest {

inline constexpr char kServiceKey[] =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class FixedKey final : public backup::SigningKeySource {
 public:
  Result<std::string> AccessSigningKey(const Context&, const std::string&) override {
    return std::string(kServiceKey);
  }
};

// An active hosted tenant with storage (daily policy) and a workload whose
// active revision is served at the endpoint.
inline std::string RunningTenant(dbx::DBTX& db, const std::string& slug,
                                 const std::string& endpoint) {
  auto id = testrows::Tenant(db, slug);
  EXPECT_TRUE(id);
  if (!id) return "";
  EXPECT_TRUE(testrows::Dependants(db, *id, slug));
  EXPECT_TRUE(db.ExecContext(Context::Background(),
                             "UPDATE workload_revision SET endpoint = $2 WHERE workload_id IN "
                             "(SELECT id FROM managed_workload WHERE tenant_id = $1)",
                             dbx::Args(*id, endpoint)));
  return *id;
}

// The tenant's backups as a process killed after restic stored their
// snapshots leaves them: running, naming no snapshot, unmarked, and the
// tenant's last backup time never stamped.
inline ::testing::AssertionResult KilledAfterStoring(dbx::DBTX& db, const std::string& tenant_id) {
  for (const char* sql :
       {"UPDATE backup SET status = 'running', snapshot_ref = '', finished_at = NULL, "
        "size_bytes = NULL, digest = '', error = NULL, snapshot_unknown = false "
        "WHERE tenant_id = $1",
        "UPDATE tenant_storage SET last_backup_at = NULL WHERE tenant_id = $1"}) {
    if (auto r = db.ExecContext(Context::Background(), sql, dbx::Args(tenant_id)); !r) {
      return ::testing::AssertionFailure() << r.error().Message();
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace steerd::backuptest
