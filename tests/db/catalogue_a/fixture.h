#pragma once

// A migrated throwaway database per suite for the statement tests of the
// storage, workload, service, snapshot, deployment, route, mail and sign-in
// groups, emptied before every test, with the few rows they lean on.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/id.h"
#include "db/queries.h"
#include "dbx/tx.h"
#include "support/pg/database_test.h"

namespace steerd::db::testing {

using namespace std::chrono_literals;

class CatalogueTest : public testpg::DatabaseTest<> {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    auto cipher = SecretCipher::FromSecret("catalogue test tenant db secret");
    ASSERT_TRUE(cipher);
    cipher_ = *cipher;
    // Every table of these tests hangs off tenant or managed_workload.
    auto st = pool_->ExecContext(ctx_, "TRUNCATE tenant, managed_workload CASCADE");
    ASSERT_TRUE(st) << st.error().Message();
  }

  Queries q() { return Queries(*pool_, cipher_); }

  // A tenant in the given state and of the given kind.
  Tenant MakeTenant(const std::string& slug, const std::string& state = "active",
                    const std::string& kind = "tenant") {
    CreateTenantParams p;
    p.ID = NewID();
    p.Slug = slug;
    p.DisplayName = "Tenant " + slug;
    p.State = state;
    p.HostingKind = "hosted";
    p.Kind = kind;
    p.CreatedAt = p.UpdatedAt = 1000;
    auto t = q().tenants.CreateTenant(ctx_, p);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : Tenant{};
  }

  // A backup row of the tenant, written directly: the backup statements are a
  // group of their own.
  std::string MakeBackup(const std::string& tenant_id, int64_t started_at,
                         std::optional<int64_t> finished_at = std::nullopt) {
    std::string id = NewID();
    auto r = pool_->ExecContext(
        ctx_,
        "INSERT INTO backup (id, tenant_id, snapshot_ref, kind, started_at, finished_at, status, "
        "created_at) VALUES ($1, $2, $3, 'manual', $4, $5, $6, $4)",
        dbx::Args(id, tenant_id, "snap-" + id, started_at, finished_at,
                  std::string(finished_at ? "ok" : "running")));
    EXPECT_TRUE(r) << r.error().Message();
    return id;
  }

  // One column of one row, read directly.
  std::string Stored(const std::string& sql, const std::string& arg) {
    auto row = pool_->QueryRowContext(ctx_, sql, dbx::Args(arg));
    EXPECT_TRUE(row) << row.error().Message();
    return row ? std::string(row->Text(0)) : std::string();
  }

  // Runs the same claim on two connections at once: the first holds its
  // change in an open transaction while the second runs and waits on the row,
  // then commits. Returns how each ended (true: it changed a row; false: it
  // found none); any other failure fails the test.
  template <typename Claim>
  std::pair<bool, bool> RaceOnTwoConnections(Claim claim) {
    auto tx = pool_->Begin(ctx_);
    EXPECT_TRUE(tx) << tx.error().Message();
    if (!tx) return {false, false};
    Queries first = q().WithTx(**tx);
    bool first_won = Outcome(claim(first));
    bool second_won = false;
    std::thread second([&] {
      Queries other = q();
      second_won = Outcome(claim(other));
    });
    WaitForALockWaiter();
    EXPECT_TRUE((*tx)->Commit(ctx_));
    second.join();
    return {first_won, second_won};
  }

  template <typename T>
  static bool Outcome(const Result<T>& r) {
    if (r) return true;
    EXPECT_TRUE(r.error().Is(ErrorKind::kNoRows)) << r.error().Message();
    return false;
  }

  // Waits until some session of this database waits on a lock (the second
  // claim queued behind the first), or gives up after a few seconds.
  void WaitForALockWaiter() {
    for (int i = 0; i < 500; ++i) {
      auto row = pool_->QueryRowContext(
          ctx_,
          "SELECT count(1) FROM pg_stat_activity WHERE datname = current_database() "
          "AND wait_event_type = 'Lock'");
      int64_t waiting = 0;
      if (row && row->Scan(waiting) && waiting > 0) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the second claim never waited on the first";
  }

  std::shared_ptr<const SecretCipher> cipher_;
};

}  // namespace steerd::db::testing
