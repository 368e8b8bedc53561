// The order of one pass, checked against recording fakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reconcile/reconciler.h"
#include "support/reconcile/fakes.h"
#include "support/reconcile/rows.h"

namespace steerd::reconcile {
namespace {

using testing::DatabaseSuite;
using ::testing::ElementsAre;
using testing::FakeAuxiliary;
using testing::Fakes;
using ::testing::HasSubstr;

// A handle whose every statement fails.
class BrokenDB : public dbx::DBTX {
 public:
  // Both kinds of statement fail with the same text, so it does not matter whether the pass reads
  // or writes first. The text comes back behind the caller's prefix, as in "list provisioning
  // tenants: connection refused".
  Result<int64_t> ExecContext(const Context&, std::string_view, const dbx::Params&) override {
    return Fail("connection refused");
  }
  Result<dbx::Rows> QueryContext(const Context&, std::string_view, const dbx::Params&) override {
    return Fail("connection refused");
  }
};

class StepTest : public DatabaseSuite {
 protected:
  // Leaves the tenant tables empty and builds new auxiliaries. It must work when called more than
  // once on the same fixture, because one test below calls it again for each of its cases. The
  // recorded calls in fakes_ are not reset here.
  void SetUp() override {
    DatabaseSuite::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the statements below would run against a database that was never made ready.
    if (HasFatalFailure()) return;
    // The tests compare exact call lists, so a provisioning tenant left behind by an earlier test
    // would add a first edge sync and break them. Tenant rows go last because the rows of other
    // tables, such as routes, carry a tenant id.
    Exec("DELETE FROM tenant_route");
    Exec("DELETE FROM workload_revision");
    Exec("UPDATE managed_workload SET active_revision_id = NULL");
    Exec("DELETE FROM managed_workload");
    Exec("DELETE FROM tenant_deployment");
    Exec("DELETE FROM tenant_storage");
    Exec("DELETE FROM tenant");
    // Both auxiliaries write to the same log and differ by the suffix, which gives entries such as
    // "Auxiliary.Reconcile a" and makes their order relative to each other and to the edge
    // visible.
    aux_a_ = std::make_shared<FakeAuxiliary>(fakes_.log, "a");
    aux_b_ = std::make_shared<FakeAuxiliary>(fakes_.log, "b");
  }

  // No tenant database manager is attached here. A test whose hosted tenants should start has to
  // add it with WithTenantDB; without it such a tenant fails at once.
  std::shared_ptr<Reconciler> Make(bool edge = true) {
    Config cfg;
    cfg.BaseHost = "example.test";
    cfg.DefaultImage = "reg/vyrd:1";
    auto r = Reconciler::New(pool_, Q(), fakes_.node, fakes_.routes, fakes_.mail, cfg);
    if (edge) r->WithEdge(fakes_.edge);
    // The null between the two auxiliaries must be ignored: the expected lists below hold a and b,
    // in the order of registration, and no third entry.
    r->WithAuxiliary(aux_a_).WithAuxiliary(nullptr).WithAuxiliary(aux_b_);
    return r;
  }

  // The calls that belong to the pass itself, leaving out the plan's.
  std::vector<std::string> PassCalls() {
    std::vector<std::string> out;
    for (auto& c : fakes_.log->Calls()) {
      // Matching by prefix keeps the suffixed entries, such as "Auxiliary.Commit b", in their
      // logged order. "NodeRunner.StartTenant step-one" matches none of the prefixes, so starting
      // a tenant does not change the expected lists.
      if (c.starts_with("EdgeSyncer.") || c.starts_with("Auxiliary.") ||
          c.starts_with("NodeRunner.Prune") || c.starts_with("NodeRunner.Observation")) {
        out.push_back(c);
      }
    }
    return out;
  }

  // Stores an active route for the tenant. The helper returns void because a fatal assertion needs
  // that; when it fails, it ends the helper and marks the test as failed.
  void Route(const db::Tenant& t, const std::string& host, const std::string& target) {
    auto r = Q().routes.CreateRoute(
        ctx_, {NewID(), t.ID, host, "hosted_internal", target, "active", NowMillis(), NowMillis()});
    ASSERT_TRUE(r) << r.error().Message();
  }

  Fakes fakes_;
  std::shared_ptr<FakeAuxiliary> aux_a_, aux_b_;
};

// With no tenant to provision there is a single edge sync, and it comes after the auxiliaries have
// reconciled. Pruning follows the sync, and the commits come last.
TEST_F(StepTest, PassWithoutProvisioningTenantsSkipsTheFirstSync) {
  auto r = Make();
  ASSERT_TRUE(r->Step(ctx_));
  EXPECT_THAT(PassCalls(),
              ElementsAre("Auxiliary.Reconcile a", "Auxiliary.Reconcile b", "EdgeSyncer.Sync",
                          "NodeRunner.Prune", "Auxiliary.Commit a", "Auxiliary.Commit b"));
}

// A tenant made with default parameters is still provisioning, so the pass starts it and syncs the
// edge before the auxiliaries run. The usual final sync still follows, which gives two syncs in
// the list.
TEST_F(StepTest, ProvisioningTenantsAreFollowedByAnEdgeSync) {
  auto r = Make();
  r->WithTenantDB(fakes_.dbmgr);
  auto t = MakeTenant("step-one");
  ASSERT_TRUE(r->Step(ctx_));
  auto calls = fakes_.log->Calls();
  auto start = std::find(calls.begin(), calls.end(), "NodeRunner.StartTenant step-one");
  auto first_sync = std::find(calls.begin(), calls.end(), "EdgeSyncer.Sync");
  // Both searches must have found something before the positions are compared. A missing sync
  // would yield end(), and a found start lies before end(), so the order check would pass for the
  // wrong reason.
  ASSERT_NE(start, calls.end());
  ASSERT_NE(first_sync, calls.end());
  EXPECT_LT(start, first_sync);
  EXPECT_THAT(PassCalls(),
              ElementsAre("EdgeSyncer.Sync", "Auxiliary.Reconcile a", "Auxiliary.Reconcile b",
                          "EdgeSyncer.Sync", "NodeRunner.Prune", "Auxiliary.Commit a",
                          "Auxiliary.Commit b"));
  EXPECT_EQ(Q().tenants.GetTenant(ctx_, t.ID)->State, "active");
}

TEST_F(StepTest, FailedFirstSyncIsReportedAndThePassGoesOn) {
  auto r = Make();
  r->WithTenantDB(fakes_.dbmgr);
  MakeTenant("step-two");
  // The setting picks the sync by its number within the test. With a provisioning tenant, number 1
  // is the early sync; number 2, the final one, succeeds, so pruning and commits still happen
  // although Step returns the error.
  fakes_.edge->fail_sync_call = 1;
  auto st = r->Step(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "edge sync: edge down");
  EXPECT_THAT(PassCalls(),
              ElementsAre("EdgeSyncer.Sync", "Auxiliary.Reconcile a", "Auxiliary.Reconcile b",
                          "EdgeSyncer.Sync", "NodeRunner.Prune", "Auxiliary.Commit a",
                          "Auxiliary.Commit b"));
}

// The same failing call number as in the test before, but here it hits the final sync. Nothing
// that depends on a published edge state may follow, so the list ends at the sync.
TEST_F(StepTest, FailedFinalSyncActivatesPrunesAndCommitsNothing) {
  auto r = Make();
  fakes_.edge->fail_sync_call = 1;  // no provisioning tenant: the final sync is the first
  auto st = r->Step(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "edge sync: edge down");
  EXPECT_THAT(PassCalls(),
              ElementsAre("Auxiliary.Reconcile a", "Auxiliary.Reconcile b", "EdgeSyncer.Sync"));
}

TEST_F(StepTest, SideServiceThatFailedIsNotCommitted) {
  auto r = Make();
  // Failures are keyed by the call name without the suffix, and each auxiliary holds its own, so b
  // still reconciles and is committed. The failed prune does not hold back that commit either, and
  // the two errors are joined by a newline in the order they occurred.
  aux_a_->fail.emplace("Auxiliary.Reconcile", Error("mcp gateway down"));
  fakes_.node->fail.emplace("NodeRunner.Prune", Error("busy"));
  auto st = r->Step(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "auxiliary reconcile: mcp gateway down\nprune retired generations: busy");
  EXPECT_THAT(PassCalls(),
              ElementsAre("Auxiliary.Reconcile a", "Auxiliary.Reconcile b", "EdgeSyncer.Sync",
                          "NodeRunner.Prune", "Auxiliary.Commit b"));
}

// Pruning and commits hang on a successful final sync, so without an edge neither takes place. The
// auxiliaries still reconcile, and the pass counts as a success.
TEST_F(StepTest, WithoutAnEdgeNothingIsSyncedPrunedOrCommitted) {
  auto r = Make(/*edge=*/false);
  r->WithTenantDB(fakes_.dbmgr);
  MakeTenant("step-three");
  ASSERT_TRUE(r->Step(ctx_));
  EXPECT_THAT(PassCalls(), ElementsAre("Auxiliary.Reconcile a", "Auxiliary.Reconcile b"));
}

TEST_F(StepTest, FailedListingEndsThePassAtOnce) {
  BrokenDB broken;
  Config cfg;
  auto r = Reconciler::New(nullptr, db::New(broken), fakes_.node, fakes_.routes, fakes_.mail, cfg);
  r->WithEdge(fakes_.edge).WithAuxiliary(aux_a_);
  auto st = r->Step(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "list provisioning tenants: connection refused");
  // The listing comes before any recorded work, so an empty log shows that neither the edge nor
  // the auxiliary was touched.
  EXPECT_TRUE(fakes_.log->Calls().empty());
}

// The workload runtime is told where each pass begins and ends, also when
// the pass ends early.
class PassRecordingNodeRunner : public testing::FakeNodeRunner {
 public:
  using FakeNodeRunner::FakeNodeRunner;
  // The plain fake does not log these two hooks, which is why the exact and empty call lists in
  // the other tests hold without them.
  void BeginPass() override { log_->Add("NodeRunner.BeginPass"); }
  void EndPass() override { log_->Add("NodeRunner.EndPass"); }
};

TEST_F(StepTest, EveryPassIsBracketedForTheWorkloadRuntime) {
  auto node = std::make_shared<PassRecordingNodeRunner>(fakes_.log);
  BrokenDB broken;
  for (bool ends_early : {false, true}) {
    SCOPED_TRACE(ends_early ? "listing fails" : "whole pass");
    // The log is shared by both rounds. Without clearing it, the second round would count two
    // BeginPass entries instead of one.
    fakes_.log->Clear();
    Config cfg;
    cfg.BaseHost = "example.test";
    auto r = Reconciler::New(nullptr, ends_early ? db::New(broken) : Q(), node, fakes_.routes,
                             fakes_.mail, cfg);
    r->WithEdge(fakes_.edge);
    EXPECT_EQ(bool(r->Step(ctx_)), !ends_early);
    const auto calls = fakes_.log->Calls();
    // Guards front() and back(), which are undefined on an empty vector, and requires two separate
    // entries for the begin and the end.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), "NodeRunner.BeginPass");
    EXPECT_EQ(calls.back(), "NodeRunner.EndPass");
    EXPECT_EQ(fakes_.log->With("NodeRunner.BeginPass").size(), 1u);
    EXPECT_EQ(fakes_.log->With("NodeRunner.EndPass").size(), 1u);
  }
}

// Both tenants are tried in the same pass: one error names them both, and both rows end as failed.
TEST_F(StepTest, FailingTenantsDoNotStopTheLoop) {
  auto r = Make();  // no database manager: every hosted tenant fails at once
  auto older = MakeTenant("step-old");
  auto newer = MakeTenant("step-new");
  auto st = r->Step(ctx_);
  ASSERT_FALSE(st);
  const auto& msg = st.error().Message();
  EXPECT_THAT(msg, HasSubstr(fmt::format("tenant step-new ({}): tenant database manager not "
                                         "configured",
                                         newer.ID)));
  EXPECT_THAT(msg, HasSubstr(fmt::format("tenant step-old ({})", older.ID)));
  EXPECT_LT(msg.find("step-new"), msg.find("step-old"));  // newest first
  EXPECT_EQ(Q().tenants.GetTenant(ctx_, older.ID)->State, "failed");
  EXPECT_EQ(Q().tenants.GetTenant(ctx_, newer.ID)->State, "failed");
}

// Shows which target is handed to pruning when a tenant has several routes. Alpha keeps 9001, the
// route on its slug host, and gamma keeps 9003, because its PublicHost takes the place of the slug
// host. Delta has no route on its own host, so the last by host name, 9006, is taken.
TEST_F(StepTest, PruneKeepsTheTargetOfTheTenantsOwnHost) {
  auto r = Make();
  auto own = MakeTenant("alpha", [](db::CreateTenantParams& p) { p.State = "active"; });
  auto plain = MakeTenant("beta", [](db::CreateTenantParams& p) { p.State = "active"; });
  auto custom = MakeTenant("gamma", [](db::CreateTenantParams& p) {
    p.State = "active";
    p.PublicHost = "aaa.custom.test";
  });
  Route(own, "alpha.example.test", "127.0.0.1:9001");
  Route(own, "zz-stale.example.test", "127.0.0.1:9000");  // sorts last, yet stale
  Route(plain, "beta.example.test", "127.0.0.1:9002");
  Route(custom, "aaa.custom.test", "127.0.0.1:9003");
  Route(custom, "gamma.example.test", "127.0.0.1:9004");
  auto extra = MakeTenant("delta", [](db::CreateTenantParams& p) { p.State = "active"; });
  Route(extra, "delta-a.other.test", "127.0.0.1:9005");
  Route(extra, "delta-b.other.test", "127.0.0.1:9006");
  ASSERT_TRUE(r->Step(ctx_));
  ASSERT_EQ(fakes_.node->prunes.size(), 1u);
  EXPECT_EQ(fakes_.node->prunes[0], (std::map<std::string, std::string>{
                                        {own.ID, "127.0.0.1:9001"},
                                        {plain.ID, "127.0.0.1:9002"},
                                        {custom.ID, "127.0.0.1:9003"},
                                        {extra.ID, "127.0.0.1:9006"},  // no own host: last
                                    }));
}

}  // namespace
}  // namespace steerd::reconcile

namespace steerd::reconcile {
namespace {

// The pool, failing every statement whose name is listed.
class FailingStatements : public dbx::DBTX {
 public:
  // The wrapped handle is held by reference and must outlive this object. The names are owned
  // here.
  FailingStatements(dbx::DBTX& inner, std::vector<std::string> names)
      : inner_(inner), names_(std::move(names)) {}
  Result<int64_t> ExecContext(const Context& ctx, std::string_view sql,
                              const dbx::Params& args) override {
    // The refusal comes before the inner handle is called, so a refused statement has no effect on
    // the database.
    if (Refused(sql)) return Fail("statement refused");
    return inner_.ExecContext(ctx, sql, args);
  }
  Result<dbx::Rows> QueryContext(const Context& ctx, std::string_view sql,
                                 const dbx::Params& args) override {
    if (Refused(sql)) return Fail("statement refused");
    return inner_.QueryContext(ctx, sql, args);
  }

 private:
  bool Refused(std::string_view sql) const {
    for (const auto& n : names_) {
      // The statement text carries its name in a marker comment. The trailing space makes the
      // match exact at the end: "ListKept" would not refuse "ListKeptRoutes".
      if (sql.find("-- name: " + n + " ") != std::string_view::npos) return true;
    }
    return false;
  }
  dbx::DBTX& inner_;
  std::vector<std::string> names_;
};

TEST_F(StepTest, AfterTheFinalSyncFailuresSkipPruningButNotCommits) {
  struct Case {
    std::string statement;
    std::string want;
    bool prunes;
  };
  for (const Case& c : std::vector<Case>{
           {"ListKeptRoutes", "list routes for generation cleanup: statement refused", false},
           {"ActivateWorkloadRevisions", "activate published generations: statement refused",
            false}}) {
    SCOPED_TRACE(c.statement);
    // The fixture lives across both cases, so the tables are emptied again by hand. The log and
    // the recorded prunes belong to fakes_, which SetUp leaves alone, hence the two clears that
    // follow.
    SetUp();
    fakes_.log->Clear();
    fakes_.node->prunes.clear();
    auto t = MakeTenant("served", [](db::CreateTenantParams& p) { p.State = "active"; });
    Route(t, "served.example.test", "127.0.0.1:9001");
    RuntimeObservation obs{NewID(), "d", "c", "n", "127.0.0.1:9001"};
    fakes_.node->observations[t.ID] = obs;
    ASSERT_TRUE(
        Q().deployments.CreateDeployment(ctx_, {NewID(), t.ID, "img", std::nullopt, "stable",
                                                "prod", "running", "running", std::nullopt, 1, 1}));
    // Declared before the reconciler so that it is destroyed after it, since the reconciler's
    // queries go through this handle.
    FailingStatements failing(*pool_, {c.statement});
    auto r = Reconciler::New(pool_, db::New(failing), fakes_.node, fakes_.routes, fakes_.mail, {});
    r->WithEdge(fakes_.edge).WithAuxiliary(aux_a_);
    auto st = r->Step(ctx_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(fakes_.node->prunes.size(), c.prunes ? 1u : 0u);
    // The final sync has succeeded by the time either statement is refused, so the auxiliary is
    // still committed, while pruning without a complete picture of the routes and generations is
    // left out.
    EXPECT_EQ(fakes_.log->With("Auxiliary.Commit"), std::vector<std::string>{"Auxiliary.Commit a"});
  }
}

}  // namespace
}  // namespace steerd::reconcile
