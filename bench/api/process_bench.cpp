// The built daemon as operators run it, on loopback against the throwaway
// server: the time from starting the process to its first liveness answer
// (on a control database that already exists), its resident memory once
// idle, and the latency of GetTenant over one kept-alive connection (see
// built_daemon.h for how it runs).

#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "built_daemon.h"
#include "support/api/raw_client.h"
#include "support/bench_support.h"

namespace steerd {
namespace {

using Clock = std::chrono::steady_clock;
using bench::ResidentMB;

void Percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  auto spread = bench::SpreadOf(std::move(ms));
  state.counters["median_ms"] = spread.median;
  state.counters["p99_ms"] = spread.p99;
}

// Each iteration starts the daemon and stops it again; the first start,
// which creates and migrates the database, is left out.
void BM_StartToServing(benchmark::State& state) {
  {
    auto warm = bench::StartDaemon();
    if (!warm) {
      state.SkipWithError(warm.error().Message().c_str());
      return;
    }
    warm->Stop();
  }
  std::vector<double> ms;
  double idle_mb = 0;
  for (auto _ : state) {
    auto r = bench::StartDaemon();
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(r->to_serving).count());
    ms.push_back(std::chrono::duration<double, std::milli>(r->to_serving).count());
    state.PauseTiming();
    // Idle: the start-up work and the first passes are over.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    idle_mb = std::max(idle_mb, ResidentMB(r->daemon->Pid()));
    r->Stop();
    state.ResumeTiming();
  }
  Percentiles(state, ms);
  state.counters["idle_rss_mb"] = idle_mb;
}
BENCHMARK(BM_StartToServing)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// GetTenant of the apex tenant, one request after another on one connection.
void BM_GetTenant(benchmark::State& state) {
  auto r = bench::StartDaemon();
  if (!r) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  auto list = testing::HttpGet(r->address, "/v1/tenants");
  size_t at = list.body.find("\"id\":\"");
  if (list.status != 200 || at == std::string::npos) {
    state.SkipWithError(("no tenant listed: " + list.body).c_str());
    return;
  }
  std::string id = list.body.substr(at + 6, list.body.find('"', at + 6) - at - 6);
  std::string request = steerd::testing::MakeRequest("GET", "/v1/tenants/" + id);
  steerd::testing::RawConnection c(r->address);
  steerd::testing::RawResponse answer;
  std::vector<double> ms;
  for (auto _ : state) {
    auto begin = Clock::now();
    if (!c.Send(request) || !c.ReadResponse(&answer) || answer.status != 200) {
      state.SkipWithError(("GetTenant failed: " + answer.body).c_str());
      break;
    }
    auto took = Clock::now() - begin;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  Percentiles(state, ms);
  r->Stop();
}
BENCHMARK(BM_GetTenant)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace steerd

int main(int argc, char** argv) {
  return steerd::bench::Main(argc, argv, "api_process_bench", steerd::bench::SetupDaemon,
                             steerd::bench::TeardownDaemon);
}
