// Reconcile passes over N real stand-in tenants (N = 50, 100, 200): the
// daemon serving in this process, its workload runner under a private systemd
// user manager (run as root), caddy as the edge under the same manager, the
// throwaway PostgreSQL server for the control database and the tenants' own
// (STEERD_TEST_PG_DSN; start it with: eval "$(scripts/pg-test start)"). For
// each N, in a world of its own, in this order:
//   CreateToServed   N tenants created through the API until every one
//                    answers through the edge from its own daemon; beside it
//                    the floor: N databases created directly (floor_db_s) and
//                    N units started directly with systemd (floor_units_s)
//   SteadyPass       a pass with nothing to do, rollout on: its time, unit
//                    listings and systemctl calls per pass, the CPU of those
//                    calls; beside it the floor: one listing of the N units
//   PublishToRolled  a release published, then a pass asked for, until every
//                    tenant answers through the edge from the new release;
//                    beside it the floor of N units started directly
// Each also counts the passes that failed and the candidate starts that found
// their port taken. Then, in a world of its own whose daemon allows
// destructive operations and runs its workload runner as its own (the
// storage purge and the MCP gateway come with it, as in production):
//   ParallelDeletions  12 of the N served tenants deleted for good through
//                      the API at once, each from a client thread of its own,
//                      while another thread lists the tenants in a loop: the
//                      deletions' statuses and latency, the list's latency and
//                      failures, and what of the deleted tenants is left
//                      after a pass (a unit running, a database or role, a
//                      row of the control database)
// The reconcile interval is 10 s, as in production.
// Example: runtime_pass_bench --benchmark_filter=/200

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <iostream>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/edge_walk.h"
#include "cmd/in_process.h"
#include "core/memory.h"
#include "dbx/conn.h"
#include "dbx/dsn.h"
#include "httpclient/client.h"
#include "runtime/runner.h"
#include "support/artifacts/fake_registry.h"
#include "support/artifacts/tarball.h"
#include "support/pg/test_database.h"
#include "support/runtime/fake_mcp_database.h"
#include "support/runtime/user_manager.h"
#include "tenantdb/manager.h"
#include "tenantdb/names.h"

namespace steerd::bench {
namespace {

namespace systemd = runtime::systemd;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSizes[] = {50, 100, 200};
constexpr char kTenantDBSecret[] = "runtime-bench-tenant-db-secret";
const std::string kStandin = std::string(STEERD_BINARY_DIR) + "/tests/runtime/vyrd-standin";
constexpr int kDeletions = 12;
// Far from the ports other tests and the host's outgoing connections use.
constexpr int kWorkloadPorts = 61000;
constexpr int kFloorPorts = 63000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The value below which the given share of the samples lie.
double Percentile(std::vector<double> samples, double share) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<size_t>(std::ceil(share * static_cast<double>(samples.size())));
  return samples[std::clamp<size_t>(at, 1, samples.size()) - 1];
}

double LoadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// The real systemctl, counting what the workload runner asks of it.
class CountingCommander : public systemd::Commander {
 public:
  std::atomic<int64_t> calls{0}, listings{0}, shows{0}, starts{0};

  Result<std::string> Run(const Context& ctx, const systemd::Command& cmd) override {
    calls++;
    const auto& a = cmd.args;
    const std::string verb = a.size() > 1 && a[0] == "--user" ? a[1] : "";
    if (verb == "list-units" && a.back().ends_with("*.service")) listings++;
    if (verb == "show") shows++;
    if (verb == "start") starts++;
    return exec_.Run(ctx, cmd);
  }

 private:
  systemd::ExecCommander exec_;
};

double ChildCPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The values of one scrape that the benchmark reads.
struct Scrape {
  double seconds = 0;  // summed over every pass so far
  double passes = 0;
  double failed = 0;
};

Scrape ScrapeOf(const std::string& text) {
  return {testing::Sample(text, "vyr_reconcile_duration_seconds_sum"),
          testing::Sample(text, "vyr_reconcile_duration_seconds_count"),
          testing::Sample(text, "vyr_reconcile_runs_total{result=\"error\"}")};
}

// What a burst of deletions answered, and the tenant lists asked for while
// it lasted.
struct Deletions {
  std::vector<int> statuses;  // 0: no answer
  std::vector<double> seconds;
  std::vector<double> list_ms;
  int list_failed = 0;
  Clock::duration took{};
};

// One daemon with its edge, user manager and databases, for one N.
class World {
 public:
  // With erasing, the daemon allows destructive operations and runs the
  // workload runner as its own.
  static Result<std::unique_ptr<World>> Make(int n, bool erasing = false);
  ~World();

  Status CreateTenants();
  // Waits until every tenant answers through the edge with a body holding
  // the text; how long that took.
  Result<Clock::duration> AwaitServed(const std::string& holding, Clock::time_point since);
  // Asks for a pass: its id. Waits for a pass to end.
  Result<int64_t> Trigger();
  Status AwaitPass(int64_t id);
  Status Pass();
  Result<Scrape> Metrics();
  int CountInLog(const std::string& text) const;
  Result<Clock::duration> FloorDatabases();
  Result<Clock::duration> FloorUnits();
  Result<Clock::duration> FloorListing();
  std::string PublishRelease(const std::string& version);
  // Deletes the first count tenants at once while listing the tenants.
  Deletions DeleteAtOnce(int count);
  // How many of the first count tenants left something behind.
  Result<int> LeftBehind(int count);

  int n = 0;
  std::shared_ptr<CountingCommander> systemctl = std::make_shared<CountingCommander>();
  double floor_units_s = 0;

 private:
  Result<httpclient::Response> Api(const std::string& method, const std::string& path,
                                   const std::string& body = "");

  testing::CapturedLog log_;
  std::unique_ptr<testing::UserManager> manager_;
  testing::FakeRegistry registry_;
  std::unique_ptr<testpg::TestDatabase> control_;
  std::unique_ptr<testing::WalkEdge> edge_;
  config::File cfg_;
  runtime::SystemdNodeRunner::Settings runner_settings_;
  std::unique_ptr<testing::InProcessDaemon> daemon_;
  std::string api_, metrics_;
  std::string standin_;
  std::vector<std::pair<std::string, std::string>> tenants_;  // id, slug
};

std::string Tarball(const std::string& standin, const std::string& version) {
  return testing::BuildTarGz({{.name = "bin/vyrd", .mode = 0755, .content = standin},
                              {.name = "VERSION", .content = version}});
}

std::string World::PublishRelease(const std::string& version) {
  return registry_.PublishRelease("ops", "vyrd", version, Tarball(standin_, version));
}

Result<std::unique_ptr<World>> World::Make(int n, bool erasing) {
  std::unique_ptr<World> w(new World);
  w->n = n;
  auto m = testing::UserManager::Start();
  if (!m) return Fail(m.error());
  w->manager_ = std::move(*m);
  ::setenv("HOME", w->manager_->home().c_str(), 1);
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  auto control = testpg::TestDatabase::Create(testpg::kEmpty);
  if (!control) return Fail(control.error());
  w->control_ = std::move(*control);
  std::ifstream in(kStandin, std::ios::binary);
  w->standin_ = std::string(std::istreambuf_iterator<char>(in), {});
  if (w->standin_.empty()) return Fail("no stand-in tenant daemon at " + kStandin);
  (void)w->PublishRelease("stable-1700000000-aaaaaaa");

  const std::string dir = w->manager_->dir();
  w->edge_ = std::make_unique<testing::WalkEdge>(dir + "/edge");
  auto server = testpg::ServerDSN();
  if (!server) return Fail(server.error());
  const char* pg_port = std::getenv("STEERD_TEST_PG_PORT");
  const std::string path = dir + "/steerd.ini";
  // The tenants' daemons reach their own databases on the throwaway server.
  std::ofstream(path) << "[deployment]\nbase_host = vyr.test\ncontrol_host = control.vyr.test\n"
                      << (erasing ? "allow_destructive = true\n" : "")
                      << "tenant_image = registry.vyr.test/ops/vyrd:stable\n"
                         "systemd_scope = user\nworkload_prefix = "
                      << testing::UnitPrefix()
                      << "\nlisten = 127.0.0.1:0\n"
                         "metrics_listen = 127.0.0.1:0\nrelease_root = "
                      << dir << "/releases\nworkload_state_root = " << dir
                      << "/workloads\nmetrics_targets_path = " << dir
                      << "/targets/workloads.json\n[database]\ntenant_app_host = 127.0.0.1:"
                      << (pg_port ? pg_port : "5432")
                      << "\n[registry]\npackages_base_url = " << w->registry_.base_url()
                      << "\npackages_owner = ops\n[mcp]\nimage = registry.vyr.test/ops/mcp:stable\n"
                         "[reconcile]\ninterval = 10s\nrollout_active_tenants = true\n"
                         "[auth]\nmode = off\n"
                      << w->edge_->Ini();
  auto cfg = testing::ResolveConfig(
      path, testing::WalkEnvironment(w->control_->DSN(), *server, kTenantDBSecret));
  if (!cfg) return Fail("configuration refused: " + w->log_.Text());
  w->cfg_ = *cfg;

  // The daemon's own workload runner, but for the commander that counts.
  auto resolver = std::make_shared<artifacts::GenericPackageResolver>();
  resolver->base_url = w->registry_.base_url();
  resolver->owner = "ops";
  auto& s = w->runner_settings_;
  s.Commander = w->systemctl;
  s.Releases = resolver;
  s.Store.root = cfg->deployment.release_root;
  s.Scope = "user";
  s.Prefix = cfg->deployment.workload_prefix;
  s.StateRoot = cfg->deployment.workload_state_root;
  s.MetricsTargetsPath = cfg->deployment.metrics_targets;
  s.PortRangeLow = kWorkloadPorts;
  s.PortRangeHigh = kWorkloadPorts + 1999;
  auto base = runtime::ProbeUserStateDirectoryBase(Context::Background(), w->systemctl.get(), "");
  if (!base) return Fail(base.error());
  s.UserStateDirectoryBase = *base;
  auto runner = std::make_shared<runtime::SystemdNodeRunner>(s);
  cmd::Collaborators given;
  given.workload = cmd::testing::RuntimeInstead(runner);
  if (erasing) {
    // A daemon with its own runner keeps the MCP gateway up in every pass:
    // the stand-in serves as one, so those passes succeed.
    w->registry_.PublishRelease(
        "ops", "mcp", "stable-1700000000-bbbbbbb",
        testing::BuildTarGz({{.name = "bin/mcp", .mode = 0755, .content = w->standin_}}));
    // As the built daemon is: the tenants' blobs where the runner that
    // purges them finds them.
    given.workload = [runner](cmd::WorkloadParts) {
      auto root = std::async(std::launch::deferred, [runner] { return runner->BlobRoot(); });
      return cmd::WorkloadParts{.runtime = runner, .blob_root = root.share(), .own = runner};
    };
  }
  given.edge_admin = cmd::testing::Instead(w->edge_->Admin());
  given.mcp_database = cmd::testing::Instead(std::make_shared<testing::FakeMCPDatabase>());
  w->daemon_ = std::make_unique<testing::InProcessDaemon>(w->cfg_, given);
  if (!testing::Eventually([&] {
        const std::string text = w->log_.Text();
        return text.find("steerd listening on ") != std::string::npos &&
               text.find("steerd metrics listening on ") != std::string::npos;
      })) {
    return Fail("the daemon did not start: " + w->log_.Text());
  }
  w->api_ = testing::After(w->log_.Text(), "steerd listening on ");
  w->metrics_ = testing::After(w->log_.Text(), "steerd metrics listening on ");
  return w;
}

World::~World() {
  if (daemon_) (void)daemon_->Stop();
  // The tenants' units go with their manager, then their databases.
  manager_.reset();
  tenantdb::Manager dbs(tenantdb::Settings{"default",
                                           cfg_.database.tenant_admin_dsn,
                                           "",
                                           "",
                                           kTenantDBSecret,
                                           tenantdb::kTenantExtensions,
                                           {}});
  for (const auto& [id, slug] : tenants_) {
    (void)dbs.DropDatabase(Context::WithTimeout(Context::Background(), 60s), id, slug);
  }
  testing::UnsetWalkEnvironment();
}

Result<httpclient::Response> World::Api(const std::string& method, const std::string& path,
                                        const std::string& body) {
  httpclient::Request req{.method = method, .url = "http://" + api_ + path, .body = body};
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  return httpclient::Client().Do(Context::Background(), req);
}

Status World::CreateTenants() {
  for (int i = 0; i < n; i++) {
    const std::string slug = "b" + std::to_string(n) + "t" + std::to_string(i);
    auto r = Api(
        "POST", "/v1/tenants",
        R"({"slug":")" + slug + R"(","displayName":"Bench","signupAdminEmail":"ops@vyr.test"})");
    if (!r) return Fail(r.error());
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (r->status != 201 || !j.contains("id")) return Fail("create " + slug + ": " + r->body);
    tenants_.emplace_back(j["id"], slug);
  }
  return {};
}

Result<Clock::duration> World::AwaitServed(const std::string& holding, Clock::time_point since) {
  httpclient::Options visitor;
  visitor.connect_to = "127.0.0.1:" + std::to_string(edge_->https_port);
  visitor.ca_file = edge_->dir + "/pki/authorities/local/root.crt";
  visitor.timeout = 5s;
  httpclient::Client client(visitor);
  std::vector<std::string> waiting;
  for (const auto& [id, slug] : tenants_) waiting.push_back(slug);
  const auto deadline = Clock::now() + 20min;
  while (!waiting.empty()) {
    if (Clock::now() > deadline) {
      return Fail(fmt::format("{} tenants not served, among them {}", waiting.size(), waiting[0]));
    }
    std::erase_if(waiting, [&](const std::string& slug) {
      auto page =
          client.Do(Context::Background(), {.url = "https://" + slug + ".vyr.test/standin/dump"});
      return page && page->status == 200 && page->body.find(holding) != std::string::npos;
    });
    if (!waiting.empty()) std::this_thread::sleep_for(100ms);
  }
  return Clock::now() - since;
}

Result<int64_t> World::Trigger() {
  auto r = Api("POST", "/v1/reconcile");
  if (!r) return Fail(r.error());
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.contains("passId") || !j["passId"].is_number()) return Fail("trigger: " + r->body);
  return j["passId"].get<int64_t>();
}

Status World::AwaitPass(int64_t id) {
  const std::string path = "/v1/reconcile/" + std::to_string(id);
  const auto deadline = Clock::now() + 20min;
  while (Clock::now() < deadline) {
    auto s = Api("GET", path);
    if (!s) return Fail(s.error());
    auto state = nlohmann::json::parse(s->body, nullptr, false);
    if (state.value("state", "") == "done") return {};
    if (state.value("state", "") == "failed") return Fail("pass failed: " + s->body);
    std::this_thread::sleep_for(10ms);
  }
  return Fail("the pass did not end");
}

Status World::Pass() {
  auto id = Trigger();
  if (!id) return Fail(id.error());
  return AwaitPass(*id);
}

Result<Scrape> World::Metrics() {
  auto r =
      httpclient::Client().Do(Context::Background(), {.url = "http://" + metrics_ + "/metrics"});
  if (!r) return Fail(r.error());
  return ScrapeOf(r->body);
}

int World::CountInLog(const std::string& text) const {
  const std::string log = log_.Text();
  int count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) count++;
  return count;
}

Deletions World::DeleteAtOnce(int count) {
  Deletions out;
  out.statuses.resize(count);
  out.seconds.resize(count);
  std::latch go(count + 2);
  std::atomic<int> pending{count};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; i++) {
    threads.emplace_back([&, i] {
      httpclient::Options options;
      options.timeout = 5min;
      const httpclient::Client client(options);
      const auto& [id, slug] = tenants_[i];
      const httpclient::Request req{
          .method = "DELETE",
          .url = fmt::format("http://{}/v1/tenants/{}/deployment?confirmSlug={}", api_, id, slug)};
      go.arrive_and_wait();
      const auto began = Clock::now();
      auto r = client.Do(Context::Background(), req);
      out.seconds[i] = Seconds(Clock::now() - began);
      out.statuses[i] = r ? r->status : 0;
      if (!r || r->status != 200) {
        std::cerr << "delete " << slug << ": " << (r ? r->body : r.error().Message()) << "\n";
      }
      pending--;
    });
  }
  threads.emplace_back([&] {
    const httpclient::Client client;
    const httpclient::Request req{.url = "http://" + api_ + "/v1/tenants"};
    go.arrive_and_wait();
    while (pending > 0) {
      const auto began = Clock::now();
      auto r = client.Do(Context::Background(), req);
      out.list_ms.push_back(Seconds(Clock::now() - began) * 1e3);
      if (!r || r->status != 200) out.list_failed++;
    }
  });
  go.arrive_and_wait();
  const auto began = Clock::now();
  for (auto& t : threads) t.join();
  out.took = Clock::now() - began;
  return out;
}

Result<int> World::LeftBehind(int count) {
  const auto ctx = Context::WithTimeout(Context::Background(), 2min);
  auto settings = runner_settings_;
  settings.Commander = std::make_shared<systemd::ExecCommander>();
  auto units = runtime::SystemdNodeRunner(settings).ListUnitsMatching(
      ctx, testing::UnitPrefix() + "-*.service");
  if (!units) return Fail(units.error());
  auto control = dbx::Conn::Connect(ctx, control_->DSN());
  if (!control) return Fail(control.error());
  auto server = dbx::Conn::Connect(ctx, cfg_.database.tenant_admin_dsn);
  if (!server) return Fail(server.error());
  int left = 0;
  for (int i = 0; i < count; i++) {
    const auto& [id, slug] = tenants_[i];
    std::vector<std::string> what;
    for (const auto& unit : *units) {
      if (unit.Running() && unit.name.ends_with("@" + slug + ".service")) what.push_back(unit.name);
    }
    auto rows =
        (*control)->QueryContext(ctx,
                                 "SELECT (SELECT count(*) FROM tenant WHERE id = $1) + "
                                 "(SELECT count(*) FROM tenant_storage WHERE tenant_id = $1) + "
                                 "(SELECT count(*) FROM tenant_route WHERE tenant_id = $1) + "
                                 "(SELECT count(*) FROM managed_workload WHERE tenant_id = $1)",
                                 dbx::Args(id));
    if (!rows) return Fail(rows.error());
    if (rows->At(0).Text(0) != "0") what.push_back(std::string(rows->At(0).Text(0)) + " rows");
    const auto names = tenantdb::TenantNames(slug);
    auto objects =
        (*server)->QueryContext(ctx,
                                "SELECT (SELECT count(*) FROM pg_database WHERE datname = $1) + "
                                "(SELECT count(*) FROM pg_roles WHERE rolname = $2)",
                                dbx::Args(names.database, names.role));
    if (!objects) return Fail(objects.error());
    if (objects->At(0).Text(0) != "0") what.push_back("its database or role");
    if (what.empty()) continue;
    left++;
    std::cerr << slug << " left behind:";
    for (const auto& w : what) std::cerr << " " << w;
    std::cerr << "\n";
  }
  return left;
}

// What creating the tenants' databases costs at the least: each role,
// database and extension made directly, one after another.
Result<Clock::duration> World::FloorDatabases() {
  const auto ctx = Context::WithTimeout(Context::Background(), 30min);
  auto server = testpg::ServerDSN();
  if (!server) return Fail(server.error());
  auto admin = dbx::Conn::Connect(ctx, *server);
  if (!admin) return Fail(admin.error());
  const auto began = Clock::now();
  for (int i = 0; i < n; i++) {
    const std::string name = fmt::format("floor_{}_{}", ::getpid(), i);
    for (const std::string& sql : {"CREATE ROLE " + name + " LOGIN PASSWORD 'floor'",
                                   "CREATE DATABASE " + name + " OWNER " + name}) {
      if (auto r = (*admin)->ExecContext(ctx, sql); !r) return Fail(r.error());
    }
    auto dsn = dbx::WithDatabase(*server, name);
    if (!dsn) return Fail(dsn.error());
    auto db = dbx::Conn::Connect(ctx, *dsn);
    if (!db) return Fail(db.error());
    for (const auto& ext : tenantdb::kTenantExtensions) {
      if (auto r = (*db)->ExecContext(ctx, "CREATE EXTENSION IF NOT EXISTS " + ext); !r) {
        return Fail(r.error());
      }
    }
    if (auto r = (*db)->ExecContext(ctx, "GRANT USAGE, CREATE ON SCHEMA public TO " + name); !r) {
      return Fail(r.error());
    }
  }
  const auto took = Clock::now() - began;
  for (int i = 0; i < n; i++) {
    const std::string name = fmt::format("floor_{}_{}", ::getpid(), i);
    (void)(*admin)->ExecContext(ctx, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    (void)(*admin)->ExecContext(ctx, "DROP ROLE IF EXISTS " + name);
  }
  return took;
}

// What starting the tenants' units costs at the least: each stand-in daemon
// started as a unit directly, one after another, each start waiting for the
// daemon to report ready as the tenant template's do.
Result<Clock::duration> World::FloorUnits() {
  auto program = manager_->Install(kStandin);
  if (!program) return Fail(program.error());
  systemd::ExecCommander exec;
  const auto ctx = Context::WithTimeout(Context::Background(), 30min);
  const auto began = Clock::now();
  for (int i = 0; i < n; i++) {
    auto r =
        exec.Run(ctx, systemd::SystemdCommand(
                          "user", "systemd-run",
                          {"--unit=floor-" + std::to_string(i), "--property=Type=notify",
                           "--property=NotifyAccess=main", *program, "-listen",
                           "127.0.0.1:" + std::to_string(kFloorPorts + 2 * i), "-metrics-listen",
                           "127.0.0.1:" + std::to_string(kFloorPorts + 2 * i + 1)}));
    if (!r) return Fail(r.error());
  }
  const auto took = Clock::now() - began;
  (void)exec.Run(ctx, systemd::SystemdCommand("user", "systemctl", {"stop", "floor-*.service"}));
  return took;
}

// One listing of every unit of the runner, outside any pass: the median of
// five.
Result<Clock::duration> World::FloorListing() {
  auto settings = runner_settings_;
  settings.Commander = std::make_shared<systemd::ExecCommander>();
  runtime::SystemdNodeRunner runner(settings);
  std::vector<Clock::duration> took;
  for (int i = 0; i < 5; i++) {
    const auto began = Clock::now();
    auto units =
        runner.ListUnitsMatching(Context::Background(), testing::UnitPrefix() + "-*.service");
    if (!units) return Fail(units.error());
    if (static_cast<int>(units->size()) < n) {
      return Fail(fmt::format("listed {} units for {} tenants", units->size(), n));
    }
    took.push_back(Clock::now() - began);
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

std::map<int, std::unique_ptr<World>> worlds;

World* WorldFor(benchmark::State& state) {
  auto it = worlds.find(static_cast<int>(state.range(0)));
  if (it == worlds.end()) {
    state.SkipWithError("no world: the creation benchmark of this size did not run");
    return nullptr;
  }
  return it->second.get();
}

void Skip(benchmark::State& state, const Error& err) {
  std::cerr << err.Message() << "\n";
  state.SkipWithError(err.Message().c_str());
}

void CreateToServed(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto made = World::Make(n);
  if (!made) return Skip(state, made.error());
  World& w = **made;
  worlds[n] = std::move(*made);
  auto floor_db = w.FloorDatabases();
  if (!floor_db) return Skip(state, floor_db.error());
  auto floor_units = w.FloorUnits();
  if (!floor_units) return Skip(state, floor_units.error());
  w.floor_units_s = Seconds(*floor_units);
  const double load = LoadAverage();
  auto before = w.Metrics();
  if (!before) return Skip(state, before.error());
  for (auto _ : state) {
    const auto began = Clock::now();
    if (auto st = w.CreateTenants(); !st) return Skip(state, st.error());
    auto took = w.AwaitServed("\"args\"", began);
    if (!took) return Skip(state, took.error());
    state.SetIterationTime(Seconds(*took));
  }
  auto after = w.Metrics();
  if (!after) return Skip(state, after.error());
  state.counters["floor_db_s"] = Seconds(*floor_db);
  state.counters["floor_units_s"] = w.floor_units_s;
  state.counters["floor_s"] = Seconds(*floor_db) + w.floor_units_s;
  state.counters["failed_passes"] = after->failed - before->failed;
  state.counters["port_retries"] = w.CountInLog("was taken before the unit bound it");
  state.counters["load"] = load;
}

void SteadyPass(benchmark::State& state) {
  World* w = WorldFor(state);
  if (!w) return;
  // Whatever the creation left to activate and prune is done first.
  for (int i = 0; i < 2; i++) {
    if (auto st = w->Pass(); !st) return Skip(state, st.error());
  }
  auto floor = w->FloorListing();
  if (!floor) return Skip(state, floor.error());
  const double load = LoadAverage();
  double passes = 0, listings = 0, calls = 0, starts = 0, cpu = 0;
  for (auto _ : state) {
    auto m0 = w->Metrics();
    if (!m0) return Skip(state, m0.error());
    const int64_t l0 = w->systemctl->listings, c0 = w->systemctl->calls, s0 = w->systemctl->starts;
    const double cpu0 = ChildCPUSeconds();
    if (auto st = w->Pass(); !st) return Skip(state, st.error());
    auto m1 = w->Metrics();
    if (!m1) return Skip(state, m1.error());
    // A periodic pass may have run beside the one asked for.
    const double ran = m1->passes - m0->passes;
    state.SetIterationTime((m1->seconds - m0->seconds) / ran);
    passes += ran;
    listings += static_cast<double>(w->systemctl->listings - l0);
    calls += static_cast<double>(w->systemctl->calls - c0);
    starts += static_cast<double>(w->systemctl->starts - s0);
    cpu += ChildCPUSeconds() - cpu0;
  }
  state.counters["floor_listing_s"] = Seconds(*floor);
  state.counters["listings"] = listings / passes;
  state.counters["systemctl"] = calls / passes;
  state.counters["systemctl_cpu_s"] = cpu / passes;
  state.counters["starts"] = starts;
  state.counters["load"] = load;
}

void PublishToRolled(benchmark::State& state) {
  World* w = WorldFor(state);
  if (!w) return;
  const double load = LoadAverage();
  auto before = w->Metrics();
  if (!before) return Skip(state, before.error());
  const int retries = w->CountInLog("was taken before the unit bound it");
  for (auto _ : state) {
    const auto began = Clock::now();
    const std::string digest = w->PublishRelease("stable-1700000900-bbbbbbb");
    auto pass = w->Trigger();
    if (!pass) return Skip(state, pass.error());
    auto took = w->AwaitServed(digest, began);
    if (!took) return Skip(state, took.error());
    state.SetIterationTime(Seconds(*took));
    // The pass goes on to prune the old generations; its failures are
    // counted below.
    if (auto st = w->AwaitPass(*pass); !st) std::cerr << st.error().Message() << "\n";
  }
  auto after = w->Metrics();
  if (!after) return Skip(state, after.error());
  state.counters["floor_units_s"] = w->floor_units_s;
  state.counters["failed_passes"] = after->failed - before->failed;
  state.counters["port_retries"] = w->CountInLog("was taken before the unit bound it") - retries;
  state.counters["load"] = load;
  worlds.erase(w->n);
}

void ParallelDeletions(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto made = World::Make(n, true);
  if (!made) return Skip(state, made.error());
  World& w = **made;
  if (auto st = w.CreateTenants(); !st) return Skip(state, st.error());
  if (auto served = w.AwaitServed("\"args\"", Clock::now()); !served) {
    return Skip(state, served.error());
  }
  // Whatever the creation left to activate and prune is done first.
  for (int i = 0; i < 2; i++) {
    if (auto st = w.Pass(); !st) return Skip(state, st.error());
  }
  const double load = LoadAverage();
  Deletions d;
  for (auto _ : state) {
    d = w.DeleteAtOnce(kDeletions);
    state.SetIterationTime(Seconds(d.took));
  }
  // A pass after the deletions must not bring any of them back.
  if (auto st = w.Pass(); !st) return Skip(state, st.error());
  auto left = w.LeftBehind(kDeletions);
  if (!left) return Skip(state, left.error());
  for (int status : d.statuses) {
    state.counters[status ? "status_" + std::to_string(status) : "no_answer"] += 1;
  }
  state.counters["delete_p50_s"] = Percentile(d.seconds, 0.5);
  state.counters["delete_max_s"] = Percentile(d.seconds, 1);
  state.counters["lists"] = static_cast<double>(d.list_ms.size());
  state.counters["list_failed"] = d.list_failed;
  state.counters["list_p50_ms"] = Percentile(d.list_ms, 0.5);
  state.counters["list_p99_ms"] = Percentile(d.list_ms, 0.99);
  state.counters["list_max_ms"] = Percentile(d.list_ms, 1);
  state.counters["left"] = *left;
  state.counters["load"] = load;
}

}  // namespace
}  // namespace steerd::bench

int main(int argc, char** argv) {
  using namespace steerd::bench;
  // The daemon runs in this process: with its allocator settings.
  steerd::ReturnLargeBlocksWhenFreed();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Each size's first three measurements run in its own world, in this
  // order; the deletions in another.
  struct Measurement {
    const char* name;
    void (*run)(benchmark::State&);
    int iterations;
    benchmark::TimeUnit unit;
  };
  const Measurement measurements[] = {
      {"CreateToServed", CreateToServed, 1, benchmark::kSecond},
      {"SteadyPass", SteadyPass, 5, benchmark::kMillisecond},
      {"PublishToRolled", PublishToRolled, 1, benchmark::kSecond},
      {"ParallelDeletions", ParallelDeletions, 1, benchmark::kSecond},
  };
  for (int n : kSizes) {
    for (const auto& m : measurements) {
      benchmark::RegisterBenchmark(m.name, m.run)
          ->Arg(n)
          ->ArgName("tenants")
          ->Iterations(m.iterations)
          ->UseManualTime()
          ->Unit(m.unit);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  worlds.clear();
  return 0;
}
