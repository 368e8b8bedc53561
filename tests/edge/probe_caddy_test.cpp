// What a route probe makes of the packaged edge web server's answers.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "edge/blocks.h"
#include "edge/plan.h"
#include "edge/probe.h"
#include "support/edge/caddy_server.h"
#include "support/edge/route_rows.h"
#include "support/edge/upstream.h"

namespace steerd::edge {
namespace {

using testing::RouteRow;

// Each sweep overwrites the one before, so results holds the latest sweep only.
class Observed : public metrics::ProbeObserver {
 public:
  void ObserveRouteProbes(const std::vector<metrics::ProbeResult>& r) override { results = r; }
  std::vector<metrics::ProbeResult> results;
};

TEST(ProbeThroughEdgeTest, OnlyServedHostsCountAsUp) {
  testing::CaddyServer caddy;
  // Caddy starts on a bootstrap document first; the planned one is loaded into the running server
  // further down.
  auto started = caddy.Start(CaddyBootstrap(caddy.AdminSocket(), caddy.StorageDir()));
  ASSERT_TRUE(started) << started.error().Message();
  testing::LiveUpstream live;
  testing::LiveUpstream not_found(404);
  testing::LiveUpstream moved(302);
  const int https = testing::FreeLoopbackPort();
  // Nothing listens on this port, so the edge cannot reach the upstream and answers 502 itself.
  const std::string dead = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());

  CaddyEdge edge;
  edge.Ports = {testing::FreeLoopbackPort(), https, "127.0.0.1"};
  // A load replaces Caddy's whole configuration, admin endpoint included, so the plan has to name
  // the socket the server already uses.
  edge.AdminSocket = caddy.AdminSocket();
  edge.StorageDir = caddy.StorageDir();
  edge.BaseHost = "example.test";
  // Certificates come from Caddy's own local authority, which is why the probe below is set to
  // Insecure.
  edge.Issuer.Internal = true;
  auto page = OfflinePage();
  ASSERT_TRUE(page);
  edge.OfflinePage = *page;
  auto plan = PlanCaddy({RouteRow("live.example.test", "hosted_internal", live.Address()),
                         RouteRow("own404.example.test", "hosted_internal", not_found.Address()),
                         RouteRow("moved.example.test", "hosted_internal", moved.Address()),
                         RouteRow("dead.example.test", "hosted_internal", dead)},
                        edge);
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_TRUE(caddy.Load(testing::WithoutMissingModules(plan->Document)));

  auto observer = std::make_shared<Observed>();
  EdgeProbe probe(
      {.Addr = "127.0.0.1:" + std::to_string(https), .Insecure = true, .Observer = observer});
  // Certificates are issued after the load; the wait covers that.
  ASSERT_TRUE(probe.AwaitRoute(Context::Background(), "live.example.test")) << caddy.Log();

  // A route that the loaded document does not hold yet reaches the
  // catch-all.
  auto routes = plan->Selected;
  // Its upstream would answer 200, so the 404 expected below can only come from the edge itself.
  routes.push_back(RouteRow("new.example.test", "hosted_internal", live.Address()));
  probe.ProbeIfDue(Context::Background(), routes);
  struct Want {
    int status;
    bool up;
  };
  // Status alone does not decide: own404 and new both give 404, but only the first got it from its
  // upstream and counts as up. A redirect counts as up too.
  std::map<std::string, Want> want = {
      {"dead.example.test", {502, false}}, {"live.example.test", {200, true}},
      {"moved.example.test", {302, true}}, {"own404.example.test", {404, true}},
      {"new.example.test", {404, false}},
  };
  // Checked before the loop because want[r.Host] inserts {0, false} for a host it does not know.
  ASSERT_EQ(observer->results.size(), want.size());
  for (const auto& r : observer->results) {
    SCOPED_TRACE(r.Host);
    EXPECT_EQ(r.StatusCode, want[r.Host].status);
    EXPECT_EQ(!r.Err.has_value(), want[r.Host].up) << (r.Err ? r.Err->Message() : "");
  }
  // Results follow the order of the routes, and the sorted selection puts dead.example.test first.
  EXPECT_EQ(observer->results[0].Err->Message(), "HTTP 502");
}

}  // namespace
}  // namespace steerd::edge
