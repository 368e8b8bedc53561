#pragma once

// Rows for reconciler tests on a throwaway control database.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/id.h"
#include "db/queries.h"
#include "support/pg/database_test.h"
#include "support/tenant/work_lock.h"

namespace steerd::reconcile::testing {

// A migrated database per test suite with a query object on it.
class DatabaseSuite : public testpg::DatabaseTest<> {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    auto cipher = db::SecretCipher::FromSecret("reconcile-test-secret");
    ASSERT_TRUE(cipher) << cipher.error().Message();
    cipher_ = *cipher;
  }
  static void TearDownTestSuite() {
    cipher_.reset();
    DatabaseTest::TearDownTestSuite();
  }

  db::Queries Q() const { return db::New(*pool_, cipher_); }

  // A tenant row; kind "tenant", hosted, "provisioning" unless changed by
  // the callback. Slugs are made unique per call with the given stem.
  template <typename F = void (*)(db::CreateTenantParams&)>
  db::Tenant MakeTenant(
      const std::string& slug, F&& change = [](db::CreateTenantParams&) {}) {
    static int serial = 0;
    db::CreateTenantParams p;
    p.ID = NewID();
    p.Slug = slug;
    p.DisplayName = slug;
    p.State = "provisioning";
    p.HostingKind = "hosted";
    p.Kind = "tenant";
    p.CreatedAt = NowMillis() + (serial++);
    p.UpdatedAt = p.CreatedAt;
    change(p);
    auto t = Q().tenants.CreateTenant(ctx_, p);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : db::Tenant{};
  }

  // A backup of the source (with that digest) and a snapshot copy made from
  // it with the given purpose ("view" or "import"), optionally with a reseed
  // request.
  db::Tenant MakeCopy(const db::Tenant& source, const std::string& slug, const std::string& purpose,
                      const std::string& digest = "", bool reseed = false) {
    std::string backup_id = NewID();
    auto b =
        Q().backups.CreateBackup(ctx_, {backup_id, source.ID, "abcdef01", "scheduled", NowMillis(),
                                        NowMillis(), "ok", 10, std::nullopt, NowMillis()});
    EXPECT_TRUE(b) << b.error().Message();
    Exec("UPDATE backup SET digest = $2 WHERE id = $1", dbx::Args(backup_id, digest));
    auto copy = MakeTenant(slug, [&](db::CreateTenantParams& p) {
      p.Kind = "snapshot";
      p.Ephemeral = 1;
    });
    if (reseed) {
      Exec("UPDATE tenant SET reseed_requested_at = 1 WHERE id = $1", dbx::Args(copy.ID));
      copy = *Q().tenants.GetTenant(ctx_, copy.ID);
    }
    auto inst = Q().snapshots.CreateSnapshotInstance(
        ctx_, {copy.ID, source.ID, backup_id, NowMillis() + 3600000, std::nullopt, std::nullopt,
               NowMillis(), purpose});
    EXPECT_TRUE(inst) << inst.error().Message();
    return copy;
  }

  // Whether a session on the test database comes to wait for an advisory
  // lock within 20 s: how a test tells that a deletion or an archive waits
  // for a pass's work on its tenant.
  bool SomeoneAwaitsALock() { return testwork::SomeoneAwaitsALock(*pool_, ctx_); }

  // Runs raw SQL for set-up the statements do not offer.
  void Exec(const std::string& sql, const dbx::Params& args = {}) {
    auto r = pool_->ExecContext(ctx_, sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }

  static inline std::shared_ptr<const db::SecretCipher> cipher_;
};

}  // namespace steerd::reconcile::testing
