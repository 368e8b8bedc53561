// Plans the edge document for a platform of 10,000 routes, the size the
// reconcile pass must re-plan on every run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "edge/plan.h"
#include "support/edge/route_rows.h"

namespace steerd::edge {
namespace {

// Builds n routes whose index decides everything: of 10,000, 500 are service_sse, 500
// service_proxy and 9,000 hosted_internal, and 1,000 hosts carry the extra label.
std::vector<db::TenantRoute> Routes(int n) {
  std::vector<db::TenantRoute> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    // Mostly tenants, some services, every tenth host two labels deep (a
    // certificate of its own).
    std::string host =
        "tenant-" + std::to_string(i) + (i % 10 == 0 ? ".team" : "") + ".example.test";
    std::string kind = i % 20 == 0   ? "service_sse"
                       : i % 20 == 1 ? "service_proxy"
                                     : "hosted_internal";
    std::string target = "127." + std::to_string(i / 65536 % 256) + "." +
                         std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ":8080";
    out.push_back(testing::RouteRow(std::move(host), std::move(kind), std::move(target)));
  }
  // The fixed seed repeats the same shuffled order in each run, so runs compare while the planner
  // gets no presorted hosts.
  std::shuffle(out.begin(), out.end(), std::mt19937(7));
  return out;
}

CaddyEdge Edge() {
  CaddyEdge e;
  e.Control.Host = "control.example.test";
  e.Control.AuthHost = "auth.example.test";
  e.Control.ReservedHosts = {"grafana.example.test", "mcp.example.test", "auth.example.test"};
  e.AdminSocket = "/srv/vyr/caddy/admin.sock";
  e.StorageDir = "/srv/vyr/caddy";
  // Has to match the suffix that Routes gives its hosts.
  e.BaseHost = "example.test";
  e.Issuer.Email = "ops@example.test";
  e.OfflinePage = "<!DOCTYPE html><title>vyr</title><p>Back in a few seconds.</p>";
  return e;
}

void BM_PlanCaddy(benchmark::State& state) {
  auto routes = Routes(static_cast<int>(state.range(0)));
  CaddyEdge edge = Edge();
  size_t bytes = 0;
  for (auto _ : state) {
    auto plan = PlanCaddy(routes, edge);
    if (!plan) {
      state.SkipWithError(plan.error().Message().c_str());
      // Leaves before the counters are set, so a failed run reports no document size.
      return;
    }
    bytes = plan->Document.size();
    benchmark::DoNotOptimize(plan->Document.data());
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
  state.counters["routes"] = static_cast<double>(state.range(0));
}
// The sizes lie a factor of 100 apart: a plan time that grows by much more than that points to a
// cost above linear.
BENCHMARK(BM_PlanCaddy)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace steerd::edge

BENCHMARK_MAIN();
