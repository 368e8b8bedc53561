// Archives made while a reconcile pass provisions the tenant they archive, on
// the real workload runner and real tenant databases: a preview deleted by its
// branch, a backup instance deleted by its own route, and the copies of a
// source reseeded or archived. Each archive waits for the pass's work on the
// tenant, the tenant stays archived whatever the pass had read, and later
// passes tear it down: no unit, database, role, route or row of it is left.
// And a deletion that takes the lock a pass lost while a step of it was under
// way: what that step goes on to make outlives no erased tenant.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "backup/instances/service.h"
#include "dbx/conn.h"
#include "naming/workload_instance.h"
#include "runner_pass_fixture.h"
#include "support/reconcile/held_databases.h"
#include "support/tenant/work_lock.h"
#include "support/tenantdb/test_server.h"
#include "tenant/lifecycle.h"
#include "tenant/service.h"
#include "tenantdb/names.h"

namespace steerd::runtime {
namespace {

using ::testing::HasSubstr;

// Every state a tenant row takes, in order, kept by the test database itself,
// so that a move undone within one pass is seen too.
constexpr const char* kRecordMoves[] = {
    "CREATE TABLE IF NOT EXISTS test_tenant_move (seq bigserial PRIMARY KEY, tenant_id uuid NOT "
    "NULL, state text NOT NULL)",
    "CREATE OR REPLACE FUNCTION test_record_tenant_move() RETURNS trigger LANGUAGE plpgsql AS $$ "
    "BEGIN IF TG_OP = 'INSERT' OR NEW.state IS DISTINCT FROM OLD.state THEN "
    "INSERT INTO test_tenant_move (tenant_id, state) VALUES (NEW.id, NEW.state); END IF; "
    "RETURN NEW; END $$",
    "DROP TRIGGER IF EXISTS test_record_tenant_move ON tenant",
    "CREATE TRIGGER test_record_tenant_move AFTER INSERT OR UPDATE ON tenant FOR EACH ROW "
    "EXECUTE FUNCTION test_record_tenant_move()",
};

class ArchiveBesidePassTest : public RunnerPassTest {
 protected:
  void SetUp() override {
    RunnerPassTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* sql : kRecordMoves) Exec(sql);
    auto settings = testpg::TenantDBSettings("archive-beside-pass-secret");
    ASSERT_TRUE(settings) << settings.error().Message();
    databases_ = std::make_shared<tenantdb::Manager>(*settings);
    r_->WithBackups(fakes_.backups)
        .WithSnapshots(fakes_.snapshots)
        .WithStoragePurger([runner = runner_](const Context& c, const std::string& slug) {
          return runner->PurgeStorage(c, slug);
        });
  }

  void TearDown() override {
    for (const auto& slug : slugs_) (void)databases_->DropDatabase(ctx_, "", slug);
    RunnerPassTest::TearDown();
  }

  // A slug of this process alone: unit names and tenant roles are shared
  // with tests running beside it.
  std::string Slug(std::string_view stem) {
    slugs_.push_back(fmt::format("p{}{}", ::getpid(), stem));
    return slugs_.back();
  }

  // Tenant databases made for real; a pass stops at "ensure storage" of the
  // tenant of that slug when there is one.
  void HoldAtStorage(const std::string& slug) {
    held_ = std::make_shared<reconcile::testing::HeldDatabases>(databases_, slug);
    r_->WithTenantDB(held_);
  }

  // A source tenant, suspended so that no pass runs it, with a view of one
  // of its backups still to be provisioned.
  std::pair<db::Tenant, db::Tenant> SourceWithCopy() {
    auto source = MakeTenant(Slug("src"), [](db::CreateTenantParams& p) { p.State = "suspended"; });
    return {source, MakeCopy(source, Slug("copy"), "view")};
  }

  tenant::Service Tenants() { return tenant::Service(pool_, Q(), "example.test"); }

  // A pass that stops at `gate`, and beside it `archive`, which must come to
  // wait for the tenant's work lock before the pass goes on. Both succeed.
  void ArchiveBesideHeldPass(reconcile::testing::Gate& gate,
                             const std::function<Status()>& archive) {
    Status step = Fail("the pass did not end");
    std::thread pass([&] { step = r_->Step(ctx_); });
    if (!gate.Reached()) {
      gate.Open();
      pass.join();
      FAIL() << "the pass never came to the gate: " << (step ? "" : step.error().Message())
             << manager_->Log();
    }
    Status archived = Fail("the archive did not end");
    std::thread request([&] { archived = archive(); });
    EXPECT_TRUE(SomeoneAwaitsALock());
    gate.Open();
    pass.join();
    request.join();
    EXPECT_TRUE(step) << step.error().Message() << manager_->Log();
    EXPECT_TRUE(archived) << archived.error().Message();
  }

  // The states the tenant took, oldest first.
  std::vector<std::string> Moves(const db::Tenant& t) {
    auto rows = pool_->QueryContext(
        ctx_, "SELECT state FROM test_tenant_move WHERE tenant_id = $1 ORDER BY seq",
        dbx::Args(t.ID));
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    for (int i = 0; rows && i < rows->Size(); i++) out.emplace_back(rows->At(i).Text(0));
    return out;
  }

  // Two more passes, which tear an archived ephemeral tenant down whether or
  // not the pass that ran beside its archive began to; then nothing of it is
  // left.
  void TornDown(const db::Tenant& t) {
    for (int i = 0; i < 2; i++) {
      auto st = r_->Step(ctx_);
      EXPECT_TRUE(st) << st.error().Message() << manager_->Log();
    }
    auto units = runner_->ListUnits(ctx_);
    ASSERT_TRUE(units) << units.error().Message();
    for (const auto& u : *units) EXPECT_NE(u.meta.slug, t.Slug) << u.name;
    EXPECT_FALSE(reconcile::testing::TenantDatabaseMade(*pool_, ctx_, t.Slug));
    auto routes = pool_->QueryRowContext(
        ctx_, "SELECT count(*) FROM tenant_route WHERE tenant_id = $1", dbx::Args(t.ID));
    ASSERT_TRUE(routes) << routes.error().Message();
    EXPECT_EQ(routes->Text(0), std::string_view("0"));
    auto row = Q().tenants.GetTenant(ctx_, t.ID);
    EXPECT_TRUE(!row && row.error().Is(ErrorKind::kNoRows)) << (row ? row->State : "");
  }

  // Whether a session of the server comes to wait with its CREATE ROLE of
  // the role.
  bool CreateRoleWaits(const std::string& role) {
    const std::string statement = "CREATE ROLE " + dbx::QuoteIdentifier(role) + " ";
    for (int i = 0; i < 2000; i++) {
      auto row = pool_->QueryRowContext(ctx_,
                                        "SELECT count(*) FROM pg_stat_activity WHERE "
                                        "wait_event_type = 'Lock' AND starts_with(query, $1)",
                                        dbx::Args(statement));
      if (row && row->Text(0) != "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::shared_ptr<tenantdb::Manager> databases_;
  std::shared_ptr<reconcile::testing::HeldDatabases> held_;
  std::vector<std::string> slugs_;
};

// Provisioned, then archived: never back to active, failed or anything else.
const std::vector<std::string> kArchivedAfterItsPass = {"provisioning", "active", "archived"};

TEST_F(ArchiveBesidePassTest, APreviewDeletedByBranchWhileItsPassWaitsForItStaysArchived) {
  HoldAtStorage("");
  const std::string branch = Slug("preview");
  auto preview = Tenants().UpsertPreview(ctx_, branch, std::string(kImage));
  ASSERT_TRUE(preview) << preview.error().Message();
  runner_->held = preview->Tenant.Slug;

  ArchiveBesideHeldPass(runner_->ready, [&]() -> Status {
    auto deleted = Tenants().DeletePreviewByBranch(ctx_, branch);
    if (!deleted) return Fail(deleted.error());
    EXPECT_EQ(deleted->Tenant.State, "archived");
    return {};
  });
  EXPECT_EQ(Moves(preview->Tenant), kArchivedAfterItsPass);
  TornDown(preview->Tenant);
}

TEST_F(ArchiveBesidePassTest, ABackupInstanceDeletedWhileItsPassProvisionsItStaysArchived) {
  auto [source, copy] = SourceWithCopy();
  HoldAtStorage(copy.Slug);
  backup::instances::Service instances(pool_, Q(), {.base_host = "example.test"});

  ArchiveBesideHeldPass(held_->gate, [&, &source = source, &copy = copy] {
    return instances.Archive(ctx_, source.ID, copy.ID);
  });
  EXPECT_EQ(Moves(copy), kArchivedAfterItsPass);
  TornDown(copy);
}

// The reseed drops the backups the copy was booted from, and its instance
// row with them: a copy failed instead of archived would never be torn down.
TEST_F(ArchiveBesidePassTest, ACopyOfASourceReseededWhileItsPassProvisionsItStaysArchived) {
  auto [source, copy] = SourceWithCopy();
  HoldAtStorage(copy.Slug);

  ArchiveBesideHeldPass(held_->gate, [&, &source = source]() -> Status {
    auto reseeded = Tenants().RequestReseed(ctx_, source.ID);
    if (!reseeded) return Fail(reseeded.error());
    return {};
  });
  EXPECT_EQ(Moves(copy), kArchivedAfterItsPass);
  auto instances = pool_->QueryRowContext(
      ctx_, "SELECT count(*) FROM snapshot_instance WHERE tenant_id = $1", dbx::Args(copy.ID));
  ASSERT_TRUE(instances) << instances.error().Message();
  EXPECT_EQ(instances->Text(0), "0");
  TornDown(copy);
}

TEST_F(ArchiveBesidePassTest, ACopyOfASourceArchivedWhileItsPassWaitsForItStaysArchived) {
  HoldAtStorage("");
  auto [source, copy] = SourceWithCopy();
  runner_->held = copy.Slug;

  ArchiveBesideHeldPass(runner_->ready, [&, &source = source]() -> Status {
    auto archived = Tenants().Transition(ctx_, source.ID, TenantState(kStateArchived));
    if (!archived) return Fail(archived.error());
    return {};
  });
  EXPECT_EQ(Moves(copy), kArchivedAfterItsPass);
  EXPECT_EQ(Moves(source), (std::vector<std::string>{"suspended", "archived"}));
  TornDown(copy);
}

// The tenant server slow in CREATE ROLE: another session holds an
// uncommitted CREATE ROLE of the tenant's role, so the pass's own waits. The
// pass's lock then goes with its server session and the operator's deletion,
// waiting for it, takes it and erases the tenant; only then does the other
// session roll back and the pass's step go on to make the role and the
// database. Nothing of them may outlive the tenant's row, unless a new tenant
// of the same slug came meanwhile: that one owns them now.
TEST_F(ArchiveBesidePassTest, WhatAStepMakesAfterItsLockWentOutlivesNoErasedTenant) {
  const struct {
    const char* name;
    bool slug_taken_again;
  } cases[] = {{"the slug stays free", false}, {"a new tenant takes the slug", true}};
  auto server = testpg::ServerDSN();
  ASSERT_TRUE(server) << server.error().Message();
  r_->WithTenantDB(databases_);
  tenant::Erasers erasers;
  erasers.stop = [runner = runner_](const Context& c, const std::string& slug) {
    return runner->Stop(c, slug);
  };
  erasers.drop_database = [dbs = databases_](const Context& c, const std::string& id,
                                             const std::string& slug) {
    return dbs->DropDatabase(c, id, slug);
  };
  erasers.purge_storage = [runner = runner_](const Context& c, const std::string& slug) {
    return runner->PurgeStorage(c, slug);
  };
  tenant::Lifecycle deletion(Tenants(), erasers);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const db::Tenant t = MakeTenant(Slug(c.slug_taken_again ? "again" : "gone"));
    const std::string role = tenantdb::TenantNames(t.Slug).role;
    auto slow = dbx::Conn::Connect(ctx_, *server);
    ASSERT_TRUE(slow) << slow.error().Message();
    ASSERT_TRUE((*slow)->ExecContext(ctx_, "BEGIN"));
    ASSERT_TRUE((*slow)->ExecContext(ctx_, "CREATE ROLE " + dbx::QuoteIdentifier(role)));

    Status step = Fail("the pass did not end");
    std::thread pass([&] { step = r_->Step(ctx_); });
    // However the test ends, the pass's CREATE ROLE goes on and the pass ends.
    struct Ended {
      dbx::Conn& slow;
      std::thread& pass;
      ~Ended() {
        (void)slow.ExecContext(Context::Background(), "ROLLBACK");
        if (pass.joinable()) pass.join();
      }
    } ended{**slow, pass};
    ASSERT_TRUE(CreateRoleWaits(role)) << manager_->Log();

    // The pass's session ends; the deletion takes the lock at once.
    ASSERT_EQ(testwork::EndHolder(*pool_, ctx_, t.ID), 1);
    auto erased = deletion.EraseWithCopies(ctx_, t);
    ASSERT_TRUE(erased) << erased.error().error.Message();
    if (c.slug_taken_again) {
      auto again = Tenants().Create(ctx_, {t.Slug, "again", ""});
      ASSERT_TRUE(again) << again.error().Message();
    }
    ASSERT_TRUE((*slow)->ExecContext(ctx_, "ROLLBACK"));
    pass.join();

    EXPECT_THAT(step ? "" : step.error().Message(),
                HasSubstr("the work lock on tenant " + t.ID + " was lost"));
    EXPECT_EQ(reconcile::testing::TenantDatabaseMade(*pool_, ctx_, t.Slug), c.slug_taken_again);
    auto units = runner_->ListUnits(ctx_);
    ASSERT_TRUE(units) << units.error().Message();
    for (const auto& u : *units) EXPECT_NE(u.meta.slug, t.Slug) << u.name;
    const std::string blobs =
        runner_->BlobRoot() + "/" + naming::WorkloadInstance(t.Slug) + "/blobs";
    EXPECT_TRUE(!std::filesystem::exists(blobs) || std::filesystem::is_empty(blobs)) << blobs;
  }
}

}  // namespace
}  // namespace steerd::runtime
