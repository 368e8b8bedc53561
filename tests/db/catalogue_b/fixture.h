/*
 * Empties the tables before each test, inserts rows through plain SQL and can run two writers
 * against each other on separate connections. The row helpers that return an id generate it
 * themselves, and later helpers take it as a reference, so a tenant comes before its backups and a
 * backup before its drills. They insert through Exec, which marks the test failed but does not
 * stop the helper that called it. Statements under test go through q(), which shares the pool with
 * Exec.
 */
#pragma once

// A migrated throwaway database shared by one test suite, and plain-SQL
// fixture rows for the tables these statements read beside their own (tenant,
// tenant_storage, tenant_deployment, managed_workload, workload_revision,
// node), so the tests stand on the schema alone.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/id.h"
#include "db/queries.h"
#include "dbx/conn.h"
#include "support/pg/database_test.h"

namespace steerd::db::catalogue_b {

using namespace std::chrono_literals;

class CatalogueTest : public testpg::DatabaseTest<> {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // truncate would run after a failed setup.
    if (HasFatalFailure()) return;
    // The database outlives a single test, so rows left by the previous one would turn up in lists
    // and metrics. CASCADE also empties tables that reference the named ones.
    Exec(
        "TRUNCATE restore_drill, backup, tenant_openai_credential, tenant_storage, "
        "tenant_deployment, workload_revision, service_route, managed_workload, snapshot_instance, "
        "node, control_setting, audit_log, release, broker_flow, broker_code, tenant_route, "
        "tenant_mail, tenant_auth, tenant CASCADE");
  }

  // Built anew on each call and without a cipher, so it can neither store an API key nor read a
  // sealed one; tests that need that build their own Queries.
  Queries q() { return Queries(*pool_); }

  // ASSERT_TRUE returns from Exec alone. A helper such as Tenant still hands back its id after a
  // failed insert, and later errors may only follow from the first.
  void Exec(const std::string& sql, const dbx::Params& args = {}) {
    auto r = pool_->ExecContext(ctx_, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // A tenant row; state "active", hosted, kind "tenant" unless told.
  std::string Tenant(const std::string& slug, const std::string& state = "active",
                     const std::string& kind = "tenant", const std::string& hosting = "hosted") {
    std::string id = NewID();
    // The display name differs from the slug ("Tenant acme" against "acme"), so a statement
    // returning the wrong one is noticed.
    Exec(
        "INSERT INTO tenant (id, slug, display_name, state, hosting_kind, kind, created_at, "
        "updated_at) VALUES ($1, $2, $3, $4, $5, $6, 1, 1)",
        dbx::Args(id, slug, "Tenant " + slug, state, hosting, kind));
    return id;
  }

  void Storage(const std::string& tenant_id, const std::string& policy = "daily") {
    // The casts give $2 a single type, uuid, although it serves both as an id and as part of a
    // text. The database name is built from the tenant id and so differs between tenants.
    Exec(
        "INSERT INTO tenant_storage (id, tenant_id, cluster, db_name, app_dsn, blob_ref, "
        "backup_policy, created_at, updated_at) VALUES ($1, $2::uuid, 'main', 'db_' || "
        "$2::uuid::text, "
        "'dsn', 'blob', $3, 1, 1)",
        dbx::Args(NewID(), tenant_id, policy));
  }

  // The tenant's workload; with an active revision unless told otherwise.
  void Workload(const std::string& tenant_id, bool active = true) {
    const std::string workload = NewID(), revision = NewID();
    std::optional<std::string> active_id;
    if (active) active_id = revision;
    // The workload names its revision before that row exists, which is why both ids are generated
    // up front. With active false the revision is still inserted in state 'active', but the
    // workload does not point to it.
    Exec(
        "INSERT INTO managed_workload (id, tenant_id, workload_key, kind, desired_image, "
        "desired_state, active_revision_id, created_at, updated_at) VALUES ($1, $2, "
        "'tenant:' || $2::uuid::text, 'tenant', 'img:1', 'running', $3, 1, 1)",
        dbx::Args(workload, tenant_id, active_id));
    Exec(
        "INSERT INTO workload_revision (id, workload_id, image_ref, image_digest, "
        "container_name, container_id, endpoint, state, created_at, updated_at) VALUES ($1, $2, "
        "'img:1', 'sha256:00', 'unit', 'c1', '127.0.0.1:9000', 'active', 1, 1)",
        dbx::Args(revision, workload));
  }

  // A backup row; finished when finished is not 0.
  std::string BackupRow(const std::string& tenant_id, const std::string& status, int64_t started,
                        int64_t finished, const std::string& kind = "scheduled",
                        std::optional<int64_t> restore_tested = std::nullopt) {
    std::string id = NewID();
    std::optional<int64_t> fin;
    if (finished != 0) fin = finished;
    // created_at repeats the start time, and the snapshot reference is "snap-" followed by the
    // backup's own id, which tests rebuild to compare.
    Exec(
        "INSERT INTO backup (id, tenant_id, snapshot_ref, kind, started_at, finished_at, status, "
        "size_bytes, restore_tested_at, created_at) VALUES ($1::uuid, $2, 'snap-' || "
        "$1::uuid::text, $3, $4, "
        "$5, $6, 100, $7, $4)",
        dbx::Args(id, tenant_id, kind, started, fin, status, restore_tested));
    return id;
  }

  // One total fills both endpoints_total and endpoints_equal, with 0 discounted: a total of 40
  // gives 40, 40, 0, and no total gives null, null, 0. created_at repeats the start.
  std::string DrillRow(const std::string& tenant_id, const std::string& backup_id,
                       const std::string& node_id, const std::string& status, int64_t started,
                       std::optional<int64_t> finished = std::nullopt,
                       const std::string& kind = "scheduled",
                       std::optional<int64_t> total = std::nullopt) {
    std::string id = NewID();
    Exec(
        "INSERT INTO restore_drill (id, tenant_id, backup_id, node_id, started_at, finished_at, "
        "status, endpoints_total, endpoints_equal, endpoints_discounted, created_at, kind) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $8, 0, $5, $9)",
        dbx::Args(id, tenant_id, backup_id, node_id, started, finished, status, total, kind));
    return id;
  }

  // Only the name varies between nodes; it must be unique within a test.
  std::string NodeRow(const std::string& name) {
    std::string id = NewID();
    Exec(
        "INSERT INTO node (id, name, address, ssh_user, ssh_port, roles, status, created_at, "
        "updated_at) VALUES ($1, $2, '10.0.0.1', 'root', 22, 'scratch', 'active', 1, 1)",
        dbx::Args(id, name));
    return id;
  }

  // A second connection of its own, for races.
  std::unique_ptr<dbx::Conn> Connect() {
    auto c = dbx::Conn::Connect(ctx_, db_->DSN());
    EXPECT_TRUE(c) << c.error().Message();
    // Null after a failed connect, so callers must check before use.
    return c ? std::move(*c) : nullptr;
  }

  // Runs first in an open transaction on one connection, then second on
  // another connection; first's transaction commits only once second is seen
  // waiting for a lock, so second always meets the row first has written.
  void RaceAfterHeldWrite(const std::function<void(Queries&)>& first,
                          const std::function<void(Queries&)>& second,
                          std::shared_ptr<const SecretCipher> cipher = nullptr) {
    auto a = Connect();
    auto b = Connect();
    // The last point where returning early is harmless, because the thread does not exist yet.
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->ExecContext(ctx_, "BEGIN"));
    Queries qa(*a, cipher);
    first(qa);
    // second has to run on its own thread, since it blocks until the commit further down.
    std::thread waiter([&] {
      Queries qb(*b, cipher);
      second(qb);
    });
    bool waited = false;
    // Up to 500 polls 10 ms apart, so about five seconds. The query goes through the pool because
    // one connection is inside its transaction and the other is blocked.
    for (int i = 0; i < 500 && !waited; ++i) {
      auto row = pool_->QueryRowContext(
          ctx_,
          "SELECT count(1) FROM pg_stat_activity WHERE datname = current_database() "
          "AND wait_event_type = 'Lock'");
      waited = row && row->Text(0) != "0";
      if (!waited) std::this_thread::sleep_for(10ms);
    }
    // EXPECT and not ASSERT: returning here would skip the commit and the join, and destroying a
    // joinable std::thread ends the program. The commit must also come before the join, or the
    // join would wait for a lock that is never released.
    EXPECT_TRUE(waited) << "the second writer never waited for the first";
    EXPECT_TRUE(a->ExecContext(ctx_, "COMMIT"));
    waiter.join();
  }
};

}  // namespace steerd::db::catalogue_b
