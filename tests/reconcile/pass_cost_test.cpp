// What a pass costs the control database: a pass over tenants that need
// nothing issues as many statements for a few tenants as for many and writes
// nothing, and a pass that has work converges the rows it touches. The
// routes are real rows (the edge's own route ensurer); the workload runtime
// and the edge are fakes.

#include <gtest/gtest.h>

#include <set>

#include "core/tenant_kind.h"
#include "dbx/tx.h"
#include "edge/ensurers.h"
#include "openai/servicer.h"
#include "reconcile/known_rows.h"
#include "reconcile/reconciler.h"
#include "support/openai/fake_admin.h"
#include "support/reconcile/counting_db.h"
#include "support/reconcile/fakes.h"
#include "support/reconcile/rows.h"

namespace steerd::reconcile {
namespace {

using testing::CountingDB;
using testing::DatabaseSuite;
using testing::Fakes;

constexpr std::string_view kImage = "reg/vyrd:1";

class PassCostTest : public DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    if (HasFatalFailure()) return;
    Exec("TRUNCATE tenant, managed_workload CASCADE");
    made_.clear();
    counting_ = std::make_unique<CountingDB>(*pool_);
    Config cfg;
    cfg.BaseHost = "example.test";
    cfg.DefaultImage = std::string(kImage);
    cfg.RolloutActiveTenants = true;
    db::Queries q = db::New(*counting_, cipher_);
    r_ = Reconciler::New(pool_, q, fakes_.node, std::make_shared<edge::DBRouteEnsurer>(q.routes),
                         fakes_.mail, cfg);
    r_->WithEdge(fakes_.edge).WithTenantDB(fakes_.dbmgr).WithOpenAI(fakes_.openai);
  }

  // The AI keys come from the credential servicer over the counted handle:
  // per-tenant keys kept in the control database, minted at the fake
  // administration API when missing.
  void IssuePerTenantKeys() {
    openai::Client::Options o;
    o.AdminKey = "sk-admin-test";
    o.BaseURL = admin_.base_url();
    openai::ServicerSettings s;
    s.client = std::make_shared<openai::Client>(o);
    s.queries = db::New(*counting_, cipher_);
    r_->WithOpenAI(std::make_shared<openai::Servicer>(s));
  }

  // An active tenant that runs its image at an active revision, routed to
  // it; every third also has a sign-in row and an extra route of its own,
  // and of every six tenants one is an import trial of the one before and
  // one a view copy.
  struct Serving {
    db::Tenant t;
    std::string workload;
    RuntimeObservation obs;
  };
  Serving MakeServing(int i) {
    Serving s;
    std::string slug = fmt::format("t{}", i);
    if (i % 6 == 1 || i % 6 == 4) {
      s.t = MakeCopy(made_.back(), slug, i % 6 == 1 ? "import" : "view", "sha256:backup");
      Exec("UPDATE tenant SET state = 'active' WHERE id = $1", dbx::Args(s.t.ID));
    } else {
      s.t = MakeTenant(slug, [](db::CreateTenantParams& p) { p.State = "active"; });
    }
    made_.push_back(s.t);
    const std::string& id = s.t.ID;
    int64_t now = NowMillis();
    EXPECT_TRUE(Q().deployments.CreateDeployment(
        ctx_, {NewID(), id, std::string(kImage), std::string(kImage), "stable", "prod", "running",
               "running", std::nullopt, now, now}));
    auto wl = Q().workloads.EnsureTenantWorkload(ctx_, {NewID(), id, "tenant:" + s.t.Slug, "tenant",
                                                        std::string(kImage), "sha256:1", now, now});
    EXPECT_TRUE(wl);
    s.workload = wl->ID;
    s.obs = {NewID(), "sha256:1", "cid", "vyr-tenant-" + s.t.Slug,
             fmt::format("127.0.0.1:{}", 20000 + i)};
    EXPECT_TRUE(Q().workloads.UpsertWorkloadRevision(
        ctx_, {s.obs.RevisionID, s.workload, std::string(kImage), s.obs.ImageDigest,
               s.obs.ContainerName, s.obs.ContainerID, s.obs.Endpoint, "active", std::nullopt, now,
               now, now, std::nullopt, now}));
    EXPECT_TRUE(Q().workloads.SetWorkloadActiveRevision(ctx_, {s.workload, s.obs.RevisionID, now}));
    fakes_.node->observations[id] = s.obs;
    Route(id, s.t.Slug + ".example.test", s.obs.Endpoint);
    if (i % 3 == 0) {
      Route(id, s.t.Slug + "-old.example.test", s.obs.Endpoint);
      EXPECT_TRUE(Q().auth.CreateTenantAuth(
          ctx_, {NewID(), id, "broker", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                 std::nullopt, std::nullopt, "admin@example.test", now, now}));
    }
    return s;
  }

  void Route(const std::string& tenant_id, const std::string& host, const std::string& target) {
    auto r = Q().routes.CreateRoute(ctx_, {NewID(), tenant_id, host, "hosted_internal", target,
                                           "active", NowMillis(), NowMillis()});
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Runs one pass; the statements and writes it issued.
  std::pair<int64_t, int64_t> Pass() {
    counting_->Reset();
    auto st = r_->Step(ctx_);
    EXPECT_TRUE(st) << st.error().Message();
    return {counting_->statements.load(), counting_->writes.load()};
  }

  db::WorkloadRevision Revision(const std::string& id) {
    auto r = Q().workloads.GetWorkloadRevision(ctx_, id);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : db::WorkloadRevision{};
  }

  Fakes fakes_;
  steerd::testing::FakeOpenAIAdmin admin_;
  std::vector<db::Tenant> made_;
  std::unique_ptr<CountingDB> counting_;
  std::shared_ptr<Reconciler> r_;
};

TEST_F(PassCostTest, NoOpPassCostsTheSameForFewAndManyTenantsAndWritesNothing) {
  std::map<int, int64_t> statements;
  for (int tenants : {3, 30}) {
    SCOPED_TRACE(tenants);
    SetUp();
    for (int i = 0; i < tenants; ++i) MakeServing(i);
    auto [count, writes] = Pass();
    statements[tenants] = count;
    EXPECT_EQ(writes, 0);
    EXPECT_TRUE(fakes_.node->started.empty());
    EXPECT_TRUE(fakes_.log->With("MailEnsurer.").empty());
    ASSERT_EQ(fakes_.node->prunes.size(), 1u);
    EXPECT_EQ(fakes_.node->prunes.back().size(), static_cast<size_t>(tenants));
    fakes_.node->prunes.clear();
  }
  EXPECT_GT(statements[3], 0);
  EXPECT_EQ(statements[3], statements[30]);
}

// With keys of their own, tenants whose key is stored cost no statement of
// their own either, and each is checked with its own key.
TEST_F(PassCostTest, NoOpPassWithPerTenantKeysCostsTheSameForFewAndManyTenants) {
  std::map<int, int64_t> statements;
  for (int tenants : {3, 30}) {
    SCOPED_TRACE(tenants);
    SetUp();
    IssuePerTenantKeys();
    std::map<std::string, std::string> keys;  // by slug; copies hold none
    for (int i = 0; i < tenants; ++i) {
      db::Tenant t = MakeServing(i).t;
      keys[t.Slug] = t.Kind == kKindSnapshot ? "" : "sk-" + t.Slug;
      if (keys[t.Slug].empty()) continue;
      ASSERT_TRUE(
          Q().openai.UpsertOpenAICredential(ctx_, {t.ID, "proj", "sa", keys[t.Slug], 1, 1}));
    }
    fakes_.node->checked.clear();
    auto [count, writes] = Pass();
    statements[tenants] = count;
    EXPECT_EQ(writes, 0);
    EXPECT_TRUE(fakes_.node->started.empty());
    EXPECT_TRUE(admin_.requests().empty());
    std::map<std::string, std::string> handed;
    for (const TenantSpec& spec : fakes_.node->checked) handed[spec.Slug] = spec.OpenAIAPIKey;
    EXPECT_EQ(handed, keys);
    fakes_.node->prunes.clear();
  }
  EXPECT_EQ(statements[3], statements[30]);
}

// The decisions stay those of the per-tenant reads: every kind of tenant gets
// the same spec from the set-wise reads as from reading its own rows.
TEST_F(PassCostTest, SpecsFromTheSetWiseReadsEqualThoseFromEachTenantsOwnRows) {
  for (int i = 0; i < 12; ++i) MakeServing(i);
  db::Queries q = Q();
  auto read = ReadRolloutRows(ctx_, q);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->tenants.size(), 12u);
  const KnownRows* known = &read->known;
  std::set<std::pair<bool, bool>> seen;  // (read-only, copy) combinations met
  for (const auto& t : read->tenants) {
    SCOPED_TRACE(t.Slug);
    TenantDB tdb = fakes_.dbmgr->DescribeDatabase(t.ID, t.Slug);
    auto own = r_->rules().SpecForTenant(ctx_, std::string(kImage), "sk", t, tdb);
    auto set_wise = r_->rules().SpecForTenant(ctx_, std::string(kImage), "sk", t, tdb, known);
    ASSERT_TRUE(own) << own.error().Message();
    ASSERT_TRUE(set_wise) << set_wise.error().Message();
    EXPECT_EQ(*set_wise, *own);
    seen.insert({own->ReadOnly, own->Copy});
  }
  // Sources frozen by a trial, trials, views and free tenants were all met.
  EXPECT_EQ(seen.size(), 3u);
}

// A handle that refuses the statements named, serving calls at once or not.
class Refusing : public dbx::DBTX {
 public:
  Refusing(dbx::DBTX& inner, std::string name, bool concurrent)
      : inner_(inner), name_("-- name: " + std::move(name) + " "), concurrent_(concurrent) {}
  Result<int64_t> ExecContext(const Context& ctx, std::string_view sql,
                              const dbx::Params& args) override {
    if (sql.find(name_) != sql.npos) return Fail("statement refused");
    return inner_.ExecContext(ctx, sql, args);
  }
  Result<dbx::Rows> QueryContext(const Context& ctx, std::string_view sql,
                                 const dbx::Params& args) override {
    if (sql.find(name_) != sql.npos) return Fail("statement refused");
    return inner_.QueryContext(ctx, sql, args);
  }
  bool ServesConcurrently() const override { return concurrent_; }

 private:
  dbx::DBTX& inner_;
  std::string name_;
  bool concurrent_;
};

// On a pool the reads run side by side; in a transaction, one after the
// other. Both find the same rows, and a refused read fails either way.
TEST_F(PassCostTest, ReadsSideBySideFindWhatReadsInOrderFindAndFailAlike) {
  std::vector<db::Tenant> tenants;
  std::vector<std::string> ids, revisions;
  for (int i = 0; i < 12; ++i) {
    auto s = MakeServing(i);
    tenants.push_back(s.t);
    ids.push_back(s.t.ID);
    revisions.push_back(s.obs.RevisionID);
  }
  db::Queries pooled = Q();
  ASSERT_TRUE(pooled.handle.db().ServesConcurrently());
  auto tx = pool_->Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().Message();
  db::Queries in_tx = db::New(**tx, cipher_);
  ASSERT_FALSE(in_tx.handle.db().ServesConcurrently());

  auto side_read = ReadRolloutRows(ctx_, pooled);
  auto in_order_read = ReadRolloutRows(ctx_, in_tx);
  ASSERT_TRUE(side_read) << side_read.error().Message();
  ASSERT_TRUE(in_order_read) << in_order_read.error().Message();
  const KnownRows* side = &side_read->known;
  const KnownRows* in_order = &in_order_read->known;
  // Both list every tenant made.
  auto ids_of = [](const std::vector<db::Tenant>& list) {
    std::set<std::string> out;
    for (const auto& t : list) out.insert(t.ID);
    return out;
  };
  EXPECT_EQ(ids_of(side_read->tenants), ids_of(tenants));
  EXPECT_EQ(ids_of(in_order_read->tenants), ids_of(tenants));
  EXPECT_EQ(side->live_import_trials, in_order->live_import_trials);
  EXPECT_FALSE(side->live_import_trials.empty());
  for (const auto& t : tenants) {
    SCOPED_TRACE(t.Slug);
    TenantDB tdb = fakes_.dbmgr->DescribeDatabase(t.ID, t.Slug);
    auto a = r_->rules().SpecForTenant(ctx_, std::string(kImage), "sk", t, tdb, side);
    auto b = r_->rules().SpecForTenant(ctx_, std::string(kImage), "sk", t, tdb, in_order);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // Each kind of row is found alike, or missing alike.
    auto same = [&](const auto& x, const auto& y, std::string_view key) {
      const auto* rx = x.Find(key);
      const auto* ry = y.Find(key);
      ASSERT_EQ(rx == nullptr, ry == nullptr);
      if (rx) {
        EXPECT_EQ(*rx, *ry);
      }
    };
    same(side->deployments, in_order->deployments, t.ID);
    same(side->workloads, in_order->workloads, t.ID);
    same(side->routes, in_order->routes, t.Slug + ".example.test");
    same(side->instances, in_order->instances, t.ID);
    EXPECT_EQ(side->auth.Contains(t.ID), in_order->auth.Contains(t.ID));
    ASSERT_NE(side->workloads.Find(t.ID), nullptr);
  }
  auto served = [&] { return revisions; };
  auto act_side = ReadActivationRows(ctx_, pooled, ids, served);
  auto act_order = ReadActivationRows(ctx_, in_tx, ids, served);
  ASSERT_TRUE(act_side && act_order);
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto* ra = act_side->revisions.Find(revisions[i]);
    const auto* rb = act_order->revisions.Find(revisions[i]);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(*ra, *rb);
    const auto* wa = act_side->workloads.Find(ids[i]);
    const auto* wb = act_order->workloads.Find(ids[i]);
    ASSERT_TRUE(wa && wb);
    EXPECT_EQ(*wa, *wb);
    EXPECT_EQ(wa->Live, 1);
  }
  (void)(*tx)->Rollback(ctx_);

  for (bool concurrent : {true, false}) {
    for (std::string name : {"ListTenants", "ListDeploymentsByTenants", "ListTenantAuthByTenants",
                             "CountLiveImportTrialsBySources", "ListWorkloadActiveRevisions",
                             "ListSnapshotInstancesByTenants", "ListActiveRoutes",
                             "ListWorkloadLiveCounts", "ListWorkloadRevisionStates"}) {
      SCOPED_TRACE(fmt::format("{} {}", name, concurrent ? "side by side" : "in order"));
      Refusing refusing(*pool_, name, concurrent);
      db::Queries q = db::New(refusing, cipher_);
      const bool activation =
          name.starts_with("ListWorkloadLive") || name.starts_with("ListWorkloadRevision");
      std::string err;
      if (activation) {
        auto r = ReadActivationRows(ctx_, q, ids, [&] { return revisions; });
        ASSERT_FALSE(r);
        err = r.error().Message();
      } else {
        auto r = ReadRolloutRows(ctx_, q);
        ASSERT_FALSE(r);
        err = r.error().Message();
      }
      EXPECT_EQ(err, "statement refused");
    }
  }
}

TEST_F(PassCostTest, PassWithWorkConvergesItsRowsAndThenWritesNothing) {
  auto same = MakeServing(0);
  // The runtime moved the serving unit to another port.
  auto moved = MakeServing(1);
  fakes_.node->observations[moved.t.ID].Endpoint = "127.0.0.1:29001";
  fakes_.node->observations[moved.t.ID].ContainerID = "cid-moved";
  // A newer generation is recorded and already served by the edge.
  auto next = MakeServing(2);
  RuntimeObservation newer{NewID(), "sha256:2", "cid2", "vyr-tenant-t2-2", "127.0.0.1:29002"};
  ASSERT_TRUE(r_->revisions().RecordReadyRevision(ctx_, std::string(kImage), next.t, newer));
  Exec("UPDATE tenant_route SET upstream_target = $2 WHERE tenant_id = $1",
       dbx::Args(next.t.ID, newer.Endpoint));
  fakes_.node->observations[next.t.ID] = newer;
  // A deployment in error is rolled to a new generation.
  auto erred = MakeServing(4);
  ASSERT_TRUE(Q().deployments.UpdateDeploymentActual(
      ctx_, {erred.t.ID, std::string(kImage), "error", "x", 1}));
  RuntimeObservation rolled{NewID(), "sha256:3", "cid3", "vyr-tenant-t4-2", "127.0.0.1:29004"};
  fakes_.node->observations[erred.t.ID] = rolled;
  fakes_.node->endpoints[erred.t.ID] = rolled.Endpoint;

  auto [count, writes] = Pass();
  EXPECT_GT(writes, 0);

  // Unchanged: the tenant that needed nothing.
  EXPECT_EQ(Revision(same.obs.RevisionID).State, "active");
  EXPECT_EQ(Revision(same.obs.RevisionID).Endpoint, same.obs.Endpoint);
  // Refreshed: the route and the revision follow the unit.
  auto route = Q().routes.GetRouteByHost(ctx_, "t1.example.test");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->UpstreamTarget, "127.0.0.1:29001");
  EXPECT_EQ(Revision(moved.obs.RevisionID).Endpoint, "127.0.0.1:29001");
  EXPECT_EQ(Revision(moved.obs.RevisionID).ContainerID, "cid-moved");
  // Activated: the served generation, the one before retired.
  EXPECT_EQ(Revision(newer.RevisionID).State, "active");
  EXPECT_EQ(Q().workloads.GetWorkloadByTenant(ctx_, next.t.ID)->ActiveRevisionID, newer.RevisionID);
  EXPECT_EQ(Revision(next.obs.RevisionID).State, "retired");
  // Rolled, recorded, routed and activated in the same pass.
  ASSERT_EQ(fakes_.node->started.size(), 1u);
  EXPECT_EQ(fakes_.node->started[0].TenantID, erred.t.ID);
  EXPECT_EQ(Q().deployments.GetDeploymentByTenant(ctx_, erred.t.ID)->ActualState, "running");
  EXPECT_EQ(Q().routes.GetRouteByHost(ctx_, "t4.example.test")->UpstreamTarget, rolled.Endpoint);
  EXPECT_EQ(Revision(rolled.RevisionID).State, "active");
  EXPECT_EQ(Revision(erred.obs.RevisionID).State, "retired");
  EXPECT_EQ(Q().workloads.GetWorkloadByTenant(ctx_, erred.t.ID)->ActiveRevisionID,
            rolled.RevisionID);

  // Retired stays retired with its instant; the next pass has nothing to do.
  int64_t retired_at = *Revision(next.obs.RevisionID).RetiredAt;
  fakes_.node->started.clear();
  auto [again, rewrites] = Pass();
  EXPECT_EQ(rewrites, 0);
  EXPECT_LT(again, count);
  EXPECT_TRUE(fakes_.node->started.empty());
  EXPECT_EQ(*Revision(next.obs.RevisionID).RetiredAt, retired_at);
}

}  // namespace
}  // namespace steerd::reconcile
