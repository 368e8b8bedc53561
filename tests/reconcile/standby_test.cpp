// Whole passes over tenants not to run and tenants to start again, against
// recording fakes and the control database: a stop is recorded, and its
// tenant off the edge, before anything of it stops, and is tried again until
// it is confirmed; a tenant made active
// while its stop runs, or suspended while a pass runs, is never left
// without its workloads; tenants that cannot be started hold no other back;
// a self-hosted tenant is started as a self-hosted one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "reconcile/reconciler.h"
#include "support/reconcile/fakes.h"
#include "support/reconcile/rows.h"

namespace steerd::reconcile {
namespace {

using ::testing::Contains;
using testing::DatabaseSuite;
using ::testing::ElementsAre;
using testing::Fakes;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class StandbyTest : public DatabaseSuite {
 protected:
  // The tests that loop over cases call this again for each: every case
  // starts from empty tables and fresh fakes, with no call, hook or failure
  // of the case before.
  void SetUp() override {
    fakes_ = Fakes{};
    DatabaseSuite::SetUp();
    if (HasFatalFailure()) return;
    Exec("UPDATE managed_workload SET active_revision_id = NULL");
    for (const char* table : {"workload_revision", "managed_workload", "tenant_route",
                              "tenant_deployment", "tenant_storage", "tenant"}) {
      Exec(std::string("DELETE FROM ") + table);
    }
  }

  // A pass over the fakes and the edge, with the rollout on or off.
  std::shared_ptr<Reconciler> Make(bool rollout) {
    Config cfg;
    cfg.BaseHost = "example.test";
    cfg.DefaultImage = "reg/vyrd:2";
    cfg.RolloutActiveTenants = rollout;
    auto r = Reconciler::New(pool_, Q(), fakes_.node, fakes_.routes, fakes_.mail, cfg);
    r->WithEdge(fakes_.edge);
    fakes_.Equip(*r);
    return r;
  }

  // A tenant in the state, its deployment recorded with the actual state
  // and its route to where its generation answers.
  db::Tenant Made(const std::string& slug, const std::string& state,
                  const std::string& actual = "running",
                  std::function<void(db::CreateTenantParams&)> change = nullptr) {
    auto t = MakeTenant(slug, [&](db::CreateTenantParams& p) {
      p.State = state;
      if (change) change(p);
    });
    EXPECT_TRUE(
        Q().deployments.CreateDeployment(ctx_, {NewID(), t.ID, "reg/vyrd:2", "reg/vyrd:2", "stable",
                                                "prod", "running", actual, std::nullopt, 1, 1}));
    EXPECT_TRUE(
        Q().routes.CreateRoute(ctx_, {NewID(), t.ID, slug + ".example.test", "hosted_internal",
                                      "127.0.0.1:9700", "active", 1, 1}));
    fakes_.node->observations[t.ID] =
        RuntimeObservation{NewID(), "sha256:1", "cid", "vyr-tenant-" + slug, "127.0.0.1:9700"};
    return t;
  }

  std::string Actual(const db::Tenant& t) {
    auto dep = Q().deployments.GetDeploymentByTenant(ctx_, t.ID);
    return dep ? dep->ActualState : dep.error().Message();
  }
  void Move(const db::Tenant& t, const std::string& state) {
    Exec("UPDATE tenant SET state = $2 WHERE id = $1", dbx::Args(t.ID, state));
  }
  std::vector<std::string> Served() {
    auto routes = Q().routes.ListActiveRoutes(ctx_);
    EXPECT_TRUE(routes) << routes.error().Message();
    std::vector<std::string> hosts;
    for (const auto& r : routes.value_or(std::vector<db::TenantRoute>{})) hosts.push_back(r.Host);
    return hosts;
  }
  std::vector<std::string> Started() {
    std::vector<std::string> out;
    for (const auto& s : fakes_.node->started) out.push_back(s.Slug);
    return out;
  }

  Fakes fakes_;
};

// Off the edge and recorded stopped before anything of it stops: a visitor
// meanwhile is told the host is unknown, and a stop cut short anywhere
// leaves the record saying so. With the edge down the units stop all the
// same, after the sync was tried: no later pass lists a tenant recorded
// stopped, and the prune waits for a sync that works.
TEST_F(StandbyTest, AStopIsRecordedAndTakenOffTheEdgeBeforeAnythingStops) {
  for (bool edge_down : {false, true}) {
    SCOPED_TRACE(edge_down ? "edge down" : "edge up");
    SetUp();
    if (edge_down) fakes_.edge->fail.emplace("EdgeSyncer.Sync", Error("edge down"));
    auto r = Make(false);
    auto t = Made("susp", "suspended");
    std::vector<std::string> at_stop;
    fakes_.node->before = [&](const std::string& entry) {
      if (entry != "NodeRunner.Stop susp") return;
      at_stop.push_back(Actual(t));
      for (auto& host : Served()) at_stop.push_back(host);
    };
    auto st = r->standby().Reconcile(ctx_);
    fakes_.node->before = nullptr;
    EXPECT_EQ(Actual(t), "stopped");
    EXPECT_THAT(Served(), IsEmpty());
    if (edge_down) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr("edge down"));
      EXPECT_THAT(st.error().Message(), HasSubstr("their workloads are stopped all the same"));
    } else {
      ASSERT_TRUE(st) << st.error().Message();
    }
    EXPECT_THAT(at_stop, ElementsAre("stopped"));
    std::vector<std::string> order;
    for (auto& c : fakes_.log->Calls()) {
      if (c.starts_with("EdgeSyncer.Sync") || c.starts_with("NodeRunner.Stop")) order.push_back(c);
    }
    EXPECT_THAT(order, ElementsAre("EdgeSyncer.Sync", "NodeRunner.Stop susp"));
  }
}

// A stop is done once it is confirmed. One the node refused, or one cut
// short after its record (the pass's context gone while the units stopped),
// leaves the deployment recorded stopped with an error saying so, and the
// next pass stops the tenant again, with the edge down as with it up: the
// prune, which would stop what runs of it too, waits for an edge that loads.
// Once a stop is confirmed, no pass stops the tenant again.
TEST_F(StandbyTest, AStopThatFailsOrIsCutShortIsTriedAgainWhateverTheEdgeDoes) {
  struct Case {
    const char* name;
    bool edge_down;
    bool cut_short;  // else the node refuses the first two stops
  };
  for (const Case& c :
       {Case{"refused, edge down", true, false}, Case{"refused, edge up", false, false},
        Case{"cut short, edge down", true, true}, Case{"cut short, edge up", false, true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.edge_down) fakes_.edge->fail.emplace("EdgeSyncer.Sync", Error("edge down"));
    auto r = Make(false);
    auto t = Made("susp", "suspended");
    auto last_error = [&] {
      auto dep = Q().deployments.GetDeploymentByTenant(ctx_, t.ID);
      return dep ? dep->LastError.value_or("") : dep.error().Message();
    };
    auto stops = [&] { return fakes_.log->With("NodeRunner.Stop").size(); };

    Context pass = Context::WithCancel(ctx_);
    if (c.cut_short) {
      fakes_.node->before = [&](const std::string& entry) {
        if (entry == "NodeRunner.Stop susp") pass.Cancel();
      };
    } else {
      fakes_.node->fail.emplace("NodeRunner.Stop", Error("unit busy"));
    }
    EXPECT_FALSE(r->Step(pass));
    fakes_.node->before = nullptr;
    EXPECT_EQ(Actual(t), "stopped");
    EXPECT_THAT(Served(), IsEmpty());
    EXPECT_EQ(stops(), 1u);
    EXPECT_THAT(last_error(), c.cut_short ? HasSubstr("not confirmed; the next pass tries it again")
                                          : HasSubstr("stop workloads: unit busy"));

    if (!c.cut_short) {
      EXPECT_FALSE(r->Step(ctx_));
      EXPECT_EQ(stops(), 2u);
      EXPECT_THAT(last_error(), HasSubstr("stop workloads: unit busy"));
      fakes_.node->fail.erase("NodeRunner.Stop");
    }
    const size_t before = stops();
    auto st = r->Step(ctx_);
    EXPECT_EQ(static_cast<bool>(st), !c.edge_down);
    EXPECT_EQ(stops(), before + 1);
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(Actual(t), "stopped");

    (void)r->Step(ctx_);
    EXPECT_EQ(stops(), before + 1);
  }
}

// A reactivation takes no work lock and may come while the pass stops the
// tenant: after the stop was recorded, or while its units stop. Either way
// that same pass starts it again, with the rollout on or off, rather than
// leaving it recorded stopped and off the edge until the next. One made
// active before the pass is started once, not by the rollout as well.
TEST_F(StandbyTest, AReactivationWhileTheStopRunsIsStartedByThatPass) {
  struct Case {
    const char* name;
    const char* at;  // the call the reactivation comes before
    bool rollout;
  };
  for (const Case& c : {Case{"before the pass", "", false}, Case{"before the pass", "", true},
                        Case{"while its units stop", "NodeRunner.Stop susp", false},
                        Case{"while its units stop", "NodeRunner.Stop susp", true},
                        Case{"once its stop is recorded", "EdgeSyncer.Sync", false},
                        Case{"once its stop is recorded", "EdgeSyncer.Sync", true}}) {
    SCOPED_TRACE(::testing::Message() << c.name << (c.rollout ? ", rollout on" : ", rollout off"));
    SetUp();
    auto r = Make(c.rollout);
    const bool before = std::string_view(c.at).empty();
    auto t = Made("susp", before ? "active" : "suspended", before ? "stopped" : "running");
    bool reactivated = before;
    auto reactivate = [&](const std::string& entry) {
      if (reactivated || entry != c.at) return;
      reactivated = true;
      Move(t, "active");
    };
    fakes_.node->before = reactivate;
    fakes_.edge->before = reactivate;
    auto st = r->Step(ctx_);
    fakes_.node->before = nullptr;
    fakes_.edge->before = nullptr;
    ASSERT_TRUE(reactivated);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_THAT(Started(), ElementsAre("susp"));
    EXPECT_EQ(Actual(t), "running");
    EXPECT_THAT(Served(), ElementsAre("susp.example.test"));
  }
}

// Suspended after the pass's stop step read its tenants, before its last
// edge sync: the edge leaves the tenant out at once, but its generation is
// kept from the prune, as nothing recorded it stopped. Made active again
// before the next pass, it is served by what still runs; left suspended,
// the next pass records it stopped and stops it.
TEST_F(StandbyTest, ATenantSuspendedWhileAPassRunsKeepsItsUnitsUntilAPassRecordsTheirStop) {
  for (bool reactivated : {true, false}) {
    for (bool rollout : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (reactivated ? "reactivated" : "left suspended")
                                        << (rollout ? ", rollout on" : ", rollout off"));
      SetUp();
      auto r = Make(rollout);
      auto t = Made("live", "active");
      fakes_.edge->before = [&](const std::string& entry) {
        if (entry == "EdgeSyncer.Sync") Move(t, "suspended");
      };
      ASSERT_TRUE(r->Step(ctx_));
      fakes_.edge->before = nullptr;
      EXPECT_THAT(Served(), IsEmpty());
      ASSERT_EQ(fakes_.node->prunes.size(), 1u);
      EXPECT_THAT(fakes_.node->prunes[0], Contains(std::pair{t.ID, std::string("127.0.0.1:9700")}));
      EXPECT_EQ(Actual(t), "running");

      if (reactivated) Move(t, "active");
      ASSERT_TRUE(r->Step(ctx_));
      if (reactivated) {
        EXPECT_THAT(fakes_.log->With("NodeRunner.Stop"), IsEmpty());
        EXPECT_EQ(Actual(t), "running");
        EXPECT_THAT(Served(), ElementsAre("live.example.test"));
        EXPECT_THAT(fakes_.node->prunes.back(),
                    Contains(std::pair{t.ID, std::string("127.0.0.1:9700")}));
      } else {
        EXPECT_THAT(fakes_.log->With("NodeRunner.Stop"), ElementsAre("NodeRunner.Stop live"));
        EXPECT_EQ(Actual(t), "stopped");
        EXPECT_THAT(fakes_.node->prunes.back(), Not(Contains(::testing::Key(t.ID))));
      }
    }
  }
}

// A hundred active tenants whose starts keep failing sort first; a tenant
// suspended after them is still stopped, by the next pass, and the failing
// ones are tried again after it.
TEST_F(StandbyTest, TenantsThatCannotBeStartedHoldNoOtherBack) {
  auto r = Make(false);
  for (int i = 0; i < 100; i++) Made(fmt::format("a{:03}", i), "active", "stopped");
  auto last = Made("zz", "suspended");
  fakes_.node->fail.emplace("NodeRunner.StartTenant", Error("no room"));

  auto first = r->standby().Reconcile(ctx_);
  ASSERT_FALSE(first);
  EXPECT_EQ(fakes_.node->started.size(), 100u);
  EXPECT_EQ(Actual(last), "running");

  fakes_.node->started.clear();
  auto second = r->standby().Reconcile(ctx_);
  EXPECT_TRUE(second) << second.error().Message();
  EXPECT_THAT(fakes_.log->With("NodeRunner.Stop"), ElementsAre("NodeRunner.Stop zz"));
  EXPECT_EQ(Actual(last), "stopped");
  EXPECT_THAT(Started(), IsEmpty());

  // From the first again.
  EXPECT_FALSE(r->standby().Reconcile(ctx_));
  EXPECT_EQ(fakes_.node->started.size(), 100u);
}

// A tenant switched from hosted to self-hosted keeps its deployment row.
// Suspended and made active again, it is reached through its tunnel again,
// as its provisioning did, with the rollout on or off: no workload of it
// is started here, and its route is not pointed at one.
TEST_F(StandbyTest, ASelfHostedTenantIsReachedAgainNotStartedHere) {
  for (bool rollout : {false, true}) {
    SCOPED_TRACE(rollout ? "rollout on" : "rollout off");
    SetUp();
    auto r = Make(rollout);
    auto t = Made("own", "suspended", "running", [](db::CreateTenantParams& p) {
      p.HostingKind = "self_host";
      p.TunnelIp = "10.77.0.5";
    });
    ASSERT_TRUE(r->Step(ctx_));
    EXPECT_EQ(Actual(t), "stopped");
    EXPECT_THAT(Served(), IsEmpty());

    Move(t, "active");
    ASSERT_TRUE(r->Step(ctx_));
    EXPECT_THAT(Started(), IsEmpty());
    EXPECT_THAT(fakes_.routes->routes,
                Contains(RouteSpec{t.ID, "own.example.test", "wireguard", "10.77.0.5:8080"}));
    EXPECT_THAT(fakes_.log->With("MailEnsurer.EnsureAddress"),
                Contains("MailEnsurer.EnsureAddress own"));
    EXPECT_EQ(Actual(t), "unknown");
    EXPECT_THAT(Served(), ElementsAre("own.example.test"));
  }
}

}  // namespace
}  // namespace steerd::reconcile
