// Rollout of active tenants and the activation of served revisions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reconcile/reconciler.h"
#include "support/reconcile/fakes.h"
#include "support/reconcile/rows.h"

namespace steerd::reconcile {
namespace {

using testing::DatabaseSuite;
using ::testing::ElementsAre;
using testing::Fakes;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Each test gets emptied tables and its own Fakes, and drives the real Reconciler r_ through one
// of its parts: rollout(), standby() or revisions(). Results are then read from the database rows
// and from the calls and specs the fakes recorded.
class RolloutTest : public DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    // A fatal assertion inside the base SetUp only returns from that function, so its failure has
    // to be checked here before the statements below use the database.
    if (HasFatalFailure()) return;
    // A workload names its active revision while revisions are deleted first, so that pointer is
    // cleared before anything else. The deletes then run from dependent rows to the tenant itself,
    // so none removes a row another still refers to.
    Exec("UPDATE managed_workload SET active_revision_id = NULL");
    Exec("DELETE FROM workload_revision");
    Exec("DELETE FROM managed_workload");
    Exec("DELETE FROM tenant_route");
    Exec("DELETE FROM tenant_deployment");
    Exec("DELETE FROM tenant_storage");
    Exec("DELETE FROM tenant");
    Config cfg;
    cfg.BaseHost = "example.test";
    cfg.DefaultImage = "reg/vyrd:2";
    cfg.RolloutActiveTenants = true;
    r_ = Reconciler::New(pool_, Q(), fakes_.node, fakes_.routes, fakes_.mail, cfg);
    // Checking an active tenant's image needs the database manager: a Reconciler built without it
    // fails the check, as CheckWithoutADatabaseManagerIsReported shows.
    r_->WithTenantDB(fakes_.dbmgr).WithOpenAI(fakes_.openai);
  }

  // An active tenant whose deployment says it runs the image, with a
  // recorded, active revision at the endpoint the runtime reports.
  db::Tenant Running(const std::string& slug, const std::string& image,
                     std::function<void(db::CreateTenantParams&)> change = nullptr) {
    auto t = MakeTenant(slug, [&](db::CreateTenantParams& p) {
      p.State = "active";
      // The hook runs after State is set, so a test can override any default, including the state.
      if (change) change(p);
    });
    auto dep = r_->rules().EnsureDeployment(ctx_, t);
    EXPECT_TRUE(dep);
    // The release channel and ring come back from the row EnsureDeployment returned, so this
    // update changes only the image and the wanted state.
    EXPECT_TRUE(Q().deployments.UpdateDeploymentDesired(
        ctx_, {t.ID, image, dep->ReleaseChannel, dep->RolloutRing, "running", NowMillis()}));
    EXPECT_TRUE(
        Q().deployments.UpdateDeploymentActual(ctx_, {t.ID, image, "running", {}, NowMillis()}));
    RuntimeObservation obs{NewID(), "sha256:1", "cid", "vyr-tenant-" + slug, "127.0.0.1:9700"};
    // The node reports the same observation that is recorded as a revision below. Sharing one
    // RevisionID is what makes the recorded revision and the running generation the same one;
    // tests break that match on purpose by changing the observation afterwards.
    fakes_.node->observations[t.ID] = obs;
    EXPECT_TRUE(r_->revisions().RecordReadyRevision(ctx_, image, t, obs));
    auto wl = Q().workloads.GetWorkloadByTenant(ctx_, t.ID);
    EXPECT_TRUE(wl);
    // Recording leaves a revision ready, not active, so the workload is pointed at it by hand
    // here, without going through ActivatePublishedRevisions.
    EXPECT_TRUE(
        Q().workloads.SetWorkloadActiveRevision(ctx_, {wl->ID, obs.RevisionID, NowMillis()}));
    return t;
  }

  Fakes fakes_;
  std::shared_ptr<Reconciler> r_;
};

TEST_F(RolloutTest, TenantOnItsImageOnlyGetsItsRouteRefreshed) {
  auto t = Running("same", "reg/vyrd:2");
  // Only the endpoint moves, from 9700 as recorded to 9701; the RevisionID stays. The pass must
  // therefore carry the new endpoint into both the route and the existing revision row, without
  // starting anything.
  fakes_.node->observations[t.ID].Endpoint = "127.0.0.1:9701";
  ASSERT_TRUE(r_->rollout().RolloutActiveTenants(ctx_));
  EXPECT_TRUE(fakes_.log->With("NodeRunner.StartTenant").empty());
  EXPECT_EQ(fakes_.log->With("NodeRunner.TenantOnImage").size(), 1u);
  // Checking neither mints a credential nor creates a database.
  EXPECT_TRUE(fakes_.log->With("OpenAIIssuer.EnsureCredential").empty());
  EXPECT_TRUE(fakes_.log->With("TenantDBManager.EnsureDatabase").empty());
  ASSERT_EQ(fakes_.routes->routes.size(), 1u);
  EXPECT_EQ(fakes_.routes->routes[0],
            (RouteSpec{t.ID, "same.example.test", "hosted_internal", "127.0.0.1:9701"}));
  auto rev = Q().workloads.GetWorkloadRevision(ctx_, fakes_.node->observations[t.ID].RevisionID);
  EXPECT_EQ(rev->Endpoint, "127.0.0.1:9701");
}

// The keys of the tenants are asked for together; a tenant the issuer did not
// answer for is asked for on its own, and either way each check carries the
// tenant's own key.
TEST_F(RolloutTest, AIKeysAreAskedForTogetherAndUnansweredTenantsOnTheirOwn) {
  auto a = Running("key-a", "reg/vyrd:2");
  auto b = Running("key-b", "reg/vyrd:2");
  struct Case {
    bool together_fails;
    size_t own_reads;
  };
  // Both cases run on the same two tenants: when the joint read works there are 0 single reads,
  // and when it fails there are 2, one for each tenant.
  for (const Case& c : {Case{false, 0}, Case{true, 2}}) {
    SCOPED_TRACE(c.together_fails);
    // The fakes outlive a case, so the log, the checked specs and the planned failures are emptied
    // first; otherwise the second case would count the first one's calls.
    fakes_.log->Clear();
    fakes_.node->checked.clear();
    fakes_.openai->fail.clear();
    if (c.together_fails) {
      fakes_.openai->fail.emplace("OpenAIIssuer.StoredCredentials", Error("read: timeout"));
    }
    ASSERT_TRUE(r_->rollout().RolloutActiveTenants(ctx_));
    // The joint read is logged in both cases, also when it fails, so it is tried exactly once and
    // not repeated before falling back to single reads.
    EXPECT_EQ(fakes_.log->With("OpenAIIssuer.StoredCredentials"),
              std::vector<std::string>{"OpenAIIssuer.StoredCredentials 2"});
    EXPECT_EQ(fakes_.log->With("OpenAIIssuer.CredentialFor").size(), c.own_reads);
    // Keying by slug makes the comparison independent of the order in which tenants are checked.
    std::map<std::string, std::string> handed;
    for (const auto& spec : fakes_.node->checked) handed[spec.Slug] = spec.OpenAIAPIKey;
    EXPECT_EQ(handed,
              (std::map<std::string, std::string>{{a.Slug, "sk-" + a.ID}, {b.Slug, "sk-" + b.ID}}));
  }
}

TEST_F(RolloutTest, ChangedImageOrSpecIsRolled) {
  // Five tenants, each with one difference. pinned wants :9 but runs :2, erred has the right image
  // but an error state, and off fails only the node's check: these three roll. self and gone run
  // :1 instead of the default :2, yet are left alone, one for being self-hosted, the other for
  // being a preview marked absent.
  auto pinned = Running("pinned", "reg/vyrd:2");
  ASSERT_TRUE(Q().deployments.SetDeploymentImagePin(ctx_, {pinned.ID, "reg/vyrd:9", NowMillis()}));
  auto erred = Running("erred", "reg/vyrd:2");
  ASSERT_TRUE(
      Q().deployments.UpdateDeploymentActual(ctx_, {erred.ID, "reg/vyrd:2", "error", "x", 1}));
  auto off = Running("off", "reg/vyrd:2");
  auto self =
      Running("self", "reg/vyrd:1", [](db::CreateTenantParams& p) { p.HostingKind = "self_host"; });
  auto absent =
      Running("gone", "reg/vyrd:1", [](db::CreateTenantParams& p) { p.Kind = "preview"; });
  Exec("UPDATE tenant SET preview_absent_since = 1 WHERE id = $1", dbx::Args(absent.ID));
  fakes_.node->on_image = false;  // "off" runs its image but no longer its spec

  ASSERT_TRUE(r_->rollout().RolloutActiveTenants(ctx_));
  std::vector<std::string> started;
  for (const auto& s : fakes_.node->started) started.push_back(s.Slug + "@" + s.DesiredImage);
  // The order of the starts is not under test, so the names are sorted before comparing.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started,
            (std::vector<std::string>{"erred@reg/vyrd:2", "off@reg/vyrd:2", "pinned@reg/vyrd:9"}));
  auto dep = Q().deployments.GetDeploymentByTenant(ctx_, pinned.ID);
  EXPECT_EQ(dep->DesiredImage, "reg/vyrd:9");
  EXPECT_EQ(dep->ActualImage, "reg/vyrd:9");
  EXPECT_EQ(Q().deployments.GetDeploymentByTenant(ctx_, erred.ID)->ActualState, "running");
  EXPECT_EQ(Q().tenants.GetTenant(ctx_, pinned.ID)->State, "active");
  // The default image is not written to the self-hosted tenant's deployment either: it still wants
  // :1, not :2.
  EXPECT_EQ(Q().deployments.GetDeploymentByTenant(ctx_, self.ID)->DesiredImage, "reg/vyrd:1");

  // A failing roll is recorded and named; the tenant stays active.
  fakes_.node->fail.emplace("NodeRunner.WaitReady", Error("unit failed"));
  // on_image is still false, so off is rolled again although its recorded image and state match,
  // and this time the wait for readiness fails.
  auto st = r_->rollout().RolloutActiveTenants(ctx_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              HasSubstr(fmt::format("tenant off ({}): wait ready: unit failed", off.ID)));
  // The deployment keeps only the step and its cause; the tenant's slug and id are added to the
  // error the pass returns.
  EXPECT_EQ(Q().deployments.GetDeploymentByTenant(ctx_, off.ID)->LastError,
            "wait ready: unit failed");
  EXPECT_EQ(Q().tenants.GetTenant(ctx_, off.ID)->State, "active");
}

// Tenants not to run, a suspended one and an archived one that is not torn
// down as ephemeral, are stopped once and recorded so, and left off the
// edge; after that a pass asks nothing more for them. Made active again, one
// is started by the pass (the rollout leaves it to that step), and a start
// that fails leaves it recorded stopped, off the edge, for the next pass to
// start.
TEST_F(RolloutTest, TenantsNotToRunAreStoppedOnceAndStartedAgainWhenActive) {
  auto suspended = Running("susp", "reg/vyrd:2");
  auto archived = Running("arch", "reg/vyrd:2");
  auto preview = Running("prev", "reg/vyrd:2", [](db::CreateTenantParams& p) {
    p.Kind = "preview";
    p.Ephemeral = 1;
  });
  auto active = Running("live", "reg/vyrd:2");
  for (const db::Tenant* t : {&suspended, &archived, &preview}) {
    Exec("UPDATE tenant SET state = $2 WHERE id = $1",
         dbx::Args(t->ID, t == &suspended ? "suspended" : "archived"));
  }
  // All four get an active route, so the single host served after the pass shows that three were
  // taken off, the preview's among them although its workload is not stopped here.
  for (const db::Tenant* t : {&suspended, &archived, &preview, &active}) {
    ASSERT_TRUE(
        Q().routes.CreateRoute(ctx_, {NewID(), t->ID, t->Slug + ".example.test", "hosted_internal",
                                      "127.0.0.1:9700", "active", 1, 1}));
  }
  auto state = [&](const db::Tenant& t) {
    return Q().deployments.GetDeploymentByTenant(ctx_, t.ID)->ActualState;
  };
  // A failed read is reported and then treated as an empty list, so the lambda can still return a
  // value.
  auto served = [&] {
    auto routes = Q().routes.ListActiveRoutes(ctx_);
    EXPECT_TRUE(routes) << routes.error().Message();
    std::vector<std::string> hosts;
    for (const auto& r : routes.value_or(std::vector<db::TenantRoute>{})) hosts.push_back(r.Host);
    return hosts;
  };

  ASSERT_TRUE(r_->standby().Reconcile(ctx_));
  EXPECT_THAT(fakes_.log->With("NodeRunner.Stop"),
              UnorderedElementsAre("NodeRunner.Stop susp", "NodeRunner.Stop arch"));
  EXPECT_EQ(state(suspended), "stopped");
  EXPECT_EQ(state(archived), "stopped");
  EXPECT_EQ(state(preview), "running");  // its teardown's
  EXPECT_THAT(served(), ElementsAre("live.example.test"));

  fakes_.log->Clear();
  // The recorded stopped state is what leaves susp and arch out now. Not a single call of any kind
  // is logged, for the running tenant either.
  ASSERT_TRUE(r_->standby().Reconcile(ctx_));
  EXPECT_THAT(fakes_.log->Calls(), ElementsAre());

  Exec("UPDATE tenant SET state = 'active' WHERE id = $1", dbx::Args(suspended.ID));
  Config cfg = r_->config();
  // With the rollout off, a start can come only from the standby step. The changed settings need a
  // second Reconciler, which shares the fakes and database, so the failure planned below reaches
  // it too.
  cfg.RolloutActiveTenants = false;
  auto r = Reconciler::New(pool_, Q(), fakes_.node, fakes_.routes, fakes_.mail, cfg);
  r->WithTenantDB(fakes_.dbmgr).WithOpenAI(fakes_.openai);
  fakes_.node->fail.emplace("NodeRunner.WaitReady", Error("unit failed"));
  auto st = r->standby().Reconcile(ctx_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              HasSubstr(fmt::format("tenant susp ({}): start again: wait ready: unit failed",
                                    suspended.ID)));
  auto dep = Q().deployments.GetDeploymentByTenant(ctx_, suspended.ID);
  // Ending as stopped rather than as an error matters: that is the state from which the next pass
  // picks the tenant up again.
  EXPECT_EQ(dep->ActualState, "stopped");
  EXPECT_EQ(dep->LastError, "wait ready: unit failed");
  EXPECT_THAT(served(), ElementsAre("live.example.test"));

  fakes_.node->fail.clear();
  // Starts of the failed attempt are dropped, so the count of 1 below covers this pass alone.
  fakes_.node->started.clear();
  ASSERT_TRUE(r->standby().Reconcile(ctx_));
  ASSERT_EQ(fakes_.node->started.size(), 1u);
  EXPECT_EQ(fakes_.node->started[0].TenantID, suspended.ID);
  EXPECT_EQ(fakes_.node->started[0].DesiredImage, "reg/vyrd:2");
  EXPECT_EQ(state(suspended), "running");
  EXPECT_THAT(served(), ElementsAre("live.example.test", "susp.example.test"));
}

TEST_F(RolloutTest, CheckWithoutADatabaseManagerIsReported) {
  auto t = Running("nodb", "reg/vyrd:2");
  // The tenant is prepared through r_, and only the pass runs on this instance, which has the same
  // settings but no database manager attached. The missing manager must surface as that tenant's
  // error, not as a skipped check.
  auto bare = Reconciler::New(pool_, Q(), fakes_.node, fakes_.routes, fakes_.mail, r_->config());
  auto st = bare->rollout().RolloutActiveTenants(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            fmt::format("tenant nodb ({}): check image digest: tenant database manager not "
                        "configured",
                        t.ID));
}

// Every active tenant is considered, also past the first hundred.
TEST_F(RolloutTest, RolloutReachesOlderTenantsPastTheFirstPage) {
  // The 105 self-hosted tenants are there to fill more than the first hundred places and are not
  // started themselves. CreatedAt = 1 makes the hosted tenant the oldest, so a rollout that
  // stopped after one page of newer tenants would start nothing.
  for (int i = 0; i < 105; ++i) {
    auto t = MakeTenant(fmt::format("many-{}", i), [](db::CreateTenantParams& p) {
      p.State = "active";
      p.HostingKind = "self_host";
    });
  }
  auto oldest_hosted = MakeTenant("oldest", [](db::CreateTenantParams& p) {
    p.State = "active";
    p.CreatedAt = 1;
  });
  ASSERT_TRUE(r_->rollout().RolloutActiveTenants(ctx_));
  ASSERT_EQ(fakes_.node->started.size(), 1u);
  EXPECT_EQ(fakes_.node->started[0].TenantID, oldest_hosted.ID);
}

TEST_F(RolloutTest, ActivationFollowsTheServedGeneration) {
  auto t = Running("act", "reg/vyrd:2");
  auto old_id = fakes_.node->observations[t.ID].RevisionID;
  // A new generation started and recorded, not yet served.
  RuntimeObservation next{NewID(), "sha256:2", "cid2", "vyr-tenant-act-2", "127.0.0.1:9800"};
  // This records the new generation with image :3 while the deployment still wants :2; the
  // difference tells the two sources apart in the backfill check at the end.
  ASSERT_TRUE(r_->revisions().RecordReadyRevision(ctx_, "reg/vyrd:3", t, next));
  fakes_.node->observations[t.ID] = next;
  // These routes are handed straight to the call and not stored. Only the target varies, because
  // activation depends on whether it equals the endpoint the node reports: 9700 against 9800 does
  // nothing, 9800 against 9800 activates.
  auto route = [&](const std::string& target) {
    return db::TenantRoute{NewID(), t.ID, "act.example.test", "hosted_internal", target, "active",
                           0,       0};
  };
  // The edge still points at the old generation: nothing moves.
  ASSERT_TRUE(r_->revisions().ActivatePublishedRevisions(ctx_, {route("127.0.0.1:9700")}));
  EXPECT_EQ(Q().workloads.GetWorkloadRevision(ctx_, next.RevisionID)->State, "ready");

  // A failed revision is never retired.
  Exec("UPDATE workload_revision SET state = 'failed' WHERE id = $1", dbx::Args(old_id));
  // Activating the new revision would normally retire the old one, which is why the old one was
  // marked failed just before: its state must survive.
  ASSERT_TRUE(r_->revisions().ActivatePublishedRevisions(ctx_, {route("127.0.0.1:9800")}));
  EXPECT_EQ(Q().workloads.GetWorkloadRevision(ctx_, next.RevisionID)->State, "active");
  EXPECT_EQ(Q().workloads.GetWorkloadByTenant(ctx_, t.ID)->ActiveRevisionID, next.RevisionID);
  EXPECT_EQ(Q().workloads.GetWorkloadRevision(ctx_, old_id)->State, "failed");

  // A served generation that was never recorded is backfilled from the
  // deployment, then activated; the one before it retires.
  RuntimeObservation lost{NewID(), "sha256:3", "cid3", "vyr-tenant-act-3", "127.0.0.1:9900"};
  // This observation is reported by the node but not passed to RecordReadyRevision, so a row under
  // its RevisionID can only come from the activation call itself.
  fakes_.node->observations[t.ID] = lost;
  ASSERT_TRUE(r_->revisions().ActivatePublishedRevisions(ctx_, {route("127.0.0.1:9900")}));
  auto rev = Q().workloads.GetWorkloadRevision(ctx_, lost.RevisionID);
  ASSERT_TRUE(rev) << rev.error().Message();
  EXPECT_EQ(rev->State, "active");
  EXPECT_EQ(rev->ImageRef, "reg/vyrd:2");  // the deployment's desired image
  EXPECT_EQ(Q().workloads.GetWorkloadRevision(ctx_, next.RevisionID)->State, "retired");
}

}  // namespace
}  // namespace steerd::reconcile
