// The workload runner under a private systemd user manager (run as root):
//   StartTenantToReady  one stand-in tenant generation from StartTenant until
//                       its unit is active (release already in the store)
//   Prune/200           the prune of every reconcile pass over 200 routed
//                       tenant generations: listing, metadata, release store
//                       and the metrics targets file

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>
#include <iostream>

#include "naming/workload_instance.h"
#include "runtime/runner.h"
#include "runtime/systemd/envfile.h"
#include "runtime/systemd/owned.h"
#include "support/artifacts/fake_registry.h"
#include "support/artifacts/tarball.h"
#include "support/runtime/user_manager.h"

namespace {

using steerd::Context;
using steerd::runtime::SystemdNodeRunner;

// Built on first use; ended by main so the manager and its files go.
struct Host {
  // Members are destroyed in reverse order, so the runner goes first, then the registry it pulls
  // from, and the user manager last. Keep the manager declared above the others.
  std::unique_ptr<steerd::testing::UserManager> manager;
  steerd::testing::FakeRegistry registry;
  std::unique_ptr<SystemdNodeRunner> runner;
};

std::unique_ptr<Host> host;

Host& TheHost() {
  // A failed start of the manager ends the process, so callers can use the reference without a
  // check.
  if (!host) {
    auto h = std::make_unique<Host>();
    auto m = steerd::testing::UserManager::Start();
    if (!m) {
      std::cerr << "user manager: " << m.error().Message() << "\n";
      std::exit(1);
    }
    // The environment has to be set before the runner is built and the state directory is probed
    // below. An inherited XDG variable would take precedence over HOME and lead out of the private
    // home.
    h->manager = std::move(*m);
    ::setenv("HOME", h->manager->home().c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    std::ifstream in(std::string(STEERD_BINARY_DIR) + "/tests/runtime/vyrd-standin",
                     std::ios::binary);
    std::string standin(std::istreambuf_iterator<char>(in), {});
    h->registry.PublishRelease(
        "ops", "vyrd", "stable-1700000000-aaaaaaa",
        steerd::testing::BuildTarGz({{.name = "bin/vyrd", .mode = 0755, .content = standin}}));
    // Base URL and owner match the registry and the "ops" release published above, so the release
    // comes from this process and not from a remote host.
    auto resolver = std::make_shared<steerd::artifacts::GenericPackageResolver>();
    resolver->base_url = h->registry.base_url();
    resolver->owner = "ops";
    auto exec = std::make_shared<steerd::runtime::systemd::ExecCommander>();
    SystemdNodeRunner::Settings s;
    s.Commander = exec;
    s.Releases = resolver;
    s.Store.root = h->manager->dir() + "/releases";
    s.Scope = "user";
    s.Prefix = steerd::testing::UnitPrefix();
    s.StateRoot = h->manager->dir() + "/workloads";
    s.PortRangeLow = 21000;
    s.PortRangeHigh = 21999;
    s.MetricsTargetsPath = h->manager->dir() + "/targets/workloads.json";
    // When the probe fails, the setting keeps its default and the set-up goes on.
    auto base = steerd::runtime::ProbeUserStateDirectoryBase(Context::Background(), exec.get(), "");
    if (base) s.UserStateDirectoryBase = *base;
    h->runner = std::make_unique<SystemdNodeRunner>(std::move(s));
    // Handed over only once complete, so a later call never finds a half-built host.
    host = std::move(h);
  }
  return *host;
}

steerd::reconcile::TenantSpec Spec(const std::string& slug) {
  steerd::reconcile::TenantSpec spec;
  // Pads the slug with zeros to the 12 characters of the last group: "bench" gives 0000000bench. A
  // slug may have at most 12 characters, because the unsigned subtraction would wrap on a longer
  // one.
  spec.TenantID = "0190a0b0-0000-7000-8000-" + std::string(12 - slug.size(), '0') + slug;
  spec.Slug = slug;
  spec.DesiredImage = "registry.example.test/ops/vyrd:stable";
  spec.AppDSN = "postgres://" + slug + ":pw@127.0.0.1:5432/" + slug;
  spec.BlobRef = TheHost().runner->BlobRoot() + "/" + slug + "/blobs";
  return spec;
}

// Marks the run as failed but cannot leave the caller's loop; code that has to stop needs its own
// break or return.
void Check(const steerd::Status& s, benchmark::State& state) {
  if (!s) state.SkipWithError(s.error().Message().c_str());
}

void StartTenantToReady(benchmark::State& state) {
  auto& r = *TheHost().runner;
  const auto ctx = Context::Background();
  const auto spec = Spec("bench");
  for (auto _ : state) {
    auto started = r.StartTenant(ctx, spec);
    if (!started) {
      state.SkipWithError(started.error().Message().c_str());
      break;
    }
    Check(r.WaitReady(ctx, spec.Slug), state);
    // The clean-up runs with the clock stopped. An empty keep map names no generation to retain,
    // so the next iteration starts the tenant afresh instead of meeting the previous one.
    state.PauseTiming();
    Check(r.Prune(ctx, {}), state);
    state.ResumeTiming();
  }
}
// Real time, because the work happens in systemd and the unit's processes, which this thread's CPU
// time does not include.
BENCHMARK(StartTenantToReady)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// 200 generations that systemd keeps activating (a program that never
// reports ready), so they count as running for as long as the benchmark
// lasts without 200 tenant daemons' worth of memory.
void Prune(benchmark::State& state) {
  auto& h = TheHost();
  auto& r = *h.runner;
  const auto ctx = Context::Background();
  const int n = static_cast<int>(state.range(0));
  // The kind and letter given here have to agree with the "-tenant-a@" in the unit names below, as
  // those units are instances of this template.
  auto tmpl = r.Template("tenant", "a");
  if (!tmpl || !r.EnsureTemplate(ctx, tmpl->first, tmpl->second)) {
    state.SkipWithError("tenant template");
    return;
  }
  // One real start installs the release tree the generations name.
  if (auto s = r.StartTenant(ctx, Spec("seedrel")); !s) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  std::map<std::string, std::string> keep;
  std::string digest;
  // Observed before the tenant is stopped. The digest goes into the metadata of each generation,
  // so they all name the one installed release.
  if (auto obs = r.Observation(ctx, Spec("seedrel").TenantID, ""); obs) digest = obs->ImageDigest;
  (void)r.Stop(ctx, "seedrel");
  std::vector<std::string> units;
  for (int i = 0; i < n; i++) {
    const std::string slug = "t" + std::to_string(i);
    const auto spec = Spec(slug);
    const std::string unit = steerd::testing::UnitPrefix() + "-tenant-a@" +
                             steerd::naming::WorkloadInstance(slug) + ".service";
    steerd::runtime::systemd::UnitMetadata m;
    m.tenant_id = spec.TenantID;
    m.slug = slug;
    m.kind = "tenant";
    m.revision = "r" + slug;
    m.digest = digest;
    // Each generation takes two neighbouring ports: 22000 and 22001 for i = 0, 22398 and 22399 for
    // i = 199. All lie above the runner's own range, which ends at 21999.
    m.port = 22000 + 2 * i;
    m.metrics_port = m.port + 1;
    m.started = 1700000000000 + i;
    // The unit runs sleep although its metadata names the release, which keeps 200 of them cheap.
    auto env = steerd::runtime::systemd::EncodeEnvFile(
        {"WORKLOAD_EXE=/usr/bin/sleep", "WORKLOAD_ARGS=infinity"});
    // The files of a unit are written before it is started, and one failed write ends the
    // benchmark before any of these units runs.
    if (!env || !steerd::runtime::systemd::WriteOwned(r.EnvPath(unit), *env) ||
        !steerd::runtime::systemd::WriteOwned(r.IniPath(unit), "") ||
        !steerd::runtime::systemd::WriteOwned(r.MetaPath(unit), m.Json())) {
      state.SkipWithError("unit files");
      return;
    }
    units.push_back(unit);
    // Prune gets this map of tenant to endpoint as the routed generations. A generation missing
    // here could be removed in the first pass, and later passes would then measure fewer units.
    keep[spec.TenantID] = m.Endpoint();
  }
  // With --no-block systemctl returns once the jobs are queued. Without it the call would wait for
  // units that never report ready.
  steerd::runtime::systemd::Command start =
      steerd::runtime::systemd::SystemdCommand("user", "systemctl", {"start", "--no-block"});
  start.args.insert(start.args.end(), units.begin(), units.end());
  if (auto s = steerd::runtime::systemd::ExecCommander().Run(ctx, start); !s) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  // The same keep map goes into each pass, so every iteration faces the same set of units.
  for (auto _ : state) Check(r.Prune(ctx, keep), state);
  state.counters["units"] = n;
  (void)r.Prune(ctx, {});
}
BENCHMARK(Prune)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Ended here rather than at static destruction, while everything the runner and manager may rely
  // on still exists.
  host.reset();
  return 0;
}
