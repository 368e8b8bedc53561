// A new tenant walks from "provisioning" to "active" through passes run by
// the job runtime, with the route and mail ensurers on the control database
// and the workload runtime, tenant databases and edge as fakes.

#include <gtest/gtest.h>

#include <thread>

#include "edge/ensurers.h"
#include "jobs/runtime.h"
#include "metrics/metrics.h"
#include "reconcile/reconciler.h"
#include "support/reconcile/fakes.h"
#include "support/reconcile/rows.h"

namespace steerd::reconcile {
namespace {

using testing::DatabaseSuite;
using testing::Fakes;

class WalkTest : public DatabaseSuite {};

TEST_F(WalkTest, TriggeredPassMakesANewTenantActive) {
  Fakes f;
  Config cfg;
  cfg.BaseHost = "example.test";
  cfg.DefaultImage = "reg/vyrd:5";
  auto r =
      Reconciler::New(pool_, Q(), f.node, std::make_shared<edge::DBRouteEnsurer>(Q().routes),
                      std::make_shared<edge::DBMailEnsurer>(Q().mail, "mail.example.test"), cfg);
  auto registry = std::make_shared<metrics::Metrics>();
  r->WithEdge(f.edge).WithTenantDB(f.dbmgr).WithOpenAI(f.openai).WithObserver(registry);

  auto t = MakeTenant("walker");
  RuntimeObservation obs{NewID(), "sha256:5", "cid", "vyr-tenant-walker", "127.0.0.1:9950"};
  f.node->endpoints[t.ID] = obs.Endpoint;
  f.node->observations[t.ID] = obs;

  jobs::RuntimeSettings settings;
  settings.poll_interval = std::chrono::milliseconds(50);
  auto rt = jobs::Runtime::Open(ctx_, db_->DSN(), settings);
  ASSERT_TRUE(rt) << rt.error().Message();
  (*rt)->AddQueue(std::string(kPassQueue), 1);
  (*rt)->AddWorker(r->Worker());
  ASSERT_TRUE((*rt)->Start(ctx_));
  auto [id, inserted] = r->TriggerPass();
  ASSERT_TRUE(inserted);
  PassState st;
  for (int i = 0; i < 200; ++i) {
    auto p = r->Pass(ctx_, id);
    ASSERT_TRUE(p) << p.error().Message();
    st = *p;
    if (st.State == "done" || st.State == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Context stop = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  ASSERT_TRUE((*rt)->Stop(stop));
  ASSERT_EQ(st.State, "done") << st.Error;
  std::string scrape = registry->Render("text/plain", "").body;
  EXPECT_NE(scrape.find("vyr_reconcile_runs_total{result=\"ok\"} 1"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("vyr_reconcile_duration_seconds_count 1"), std::string::npos);

  auto q = Q();
  EXPECT_EQ(q.tenants.GetTenant(ctx_, t.ID)->State, "active");
  auto storage = q.storage.GetStorageByTenant(ctx_, t.ID);
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->SchemaStatus, "ready");
  auto dep = q.deployments.GetDeploymentByTenant(ctx_, t.ID);
  ASSERT_TRUE(dep);
  EXPECT_EQ(dep->ActualState, "running");
  EXPECT_EQ(dep->ActualImage, "reg/vyrd:5");
  auto route = q.routes.GetRouteByHost(ctx_, "walker.example.test");
  ASSERT_TRUE(route) << route.error().Message();
  EXPECT_EQ(route->UpstreamTarget, "127.0.0.1:9950");
  EXPECT_EQ(q.mail.GetTenantMailByTenant(ctx_, t.ID)->Address, "walker@mail.example.test");
  // The edge serves the new generation after the final sync, so the same
  // pass activates it and keeps it from the prune.
  auto wl = q.workloads.GetWorkloadByTenant(ctx_, t.ID);
  ASSERT_TRUE(wl);
  EXPECT_EQ(wl->ActiveRevisionID, obs.RevisionID);
  EXPECT_EQ(q.workloads.GetWorkloadRevision(ctx_, obs.RevisionID)->State, "active");
  ASSERT_EQ(f.node->prunes.size(), 1u);
  EXPECT_EQ(f.node->prunes[0].at(t.ID), "127.0.0.1:9950");
}

}  // namespace
}  // namespace steerd::reconcile
