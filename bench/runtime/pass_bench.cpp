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
// destructive operations, runs its workload runner as its own (the storage
// purge and the MCP gateway come with it, as in production) and backs its
// tenants up into a restic repository, serving N tenants beside the 68 it
// deletes, each backed up by the daemon's sweep first:
//   ParallelDeletions  12, then 24, then 32 served tenants deleted for good
//                      through the API at once, each from a client thread of
//                      its own, while another thread lists the tenants in a
//                      loop: the deletions' answers by status and latency,
//                      the list's latency and failures; then each deletion
//                      answered 503 asked again, all at once after their
//                      Retry-After, until none is (the rounds that took);
//                      then what of the deleted tenants is left after a pass
//                      (units running, databases, roles, rows of the control
//                      database, snapshots in the repository)
// The reconcile interval is 10 s, as in production.
// Example: runtime_pass_bench --benchmark_filter=/200

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "backup/restic.h"
#include "cmd/edge_walk.h"
#include "cmd/in_process.h"
#include "core/memory.h"
#include "dbx/conn.h"
#include "dbx/dsn.h"
#include "deletion_burst.h"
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
// Each run deletes tenants no earlier run deleted.
constexpr int kDeletions[] = {12, 24, 32};
constexpr int kDeletedInAll = [] {
  int all = 0;
  for (int n : kDeletions) all += n;
  return all;
}();
constexpr char kResticPassword[] = "runtime-bench-restic-password";
// Far from the ports other tests and the host's outgoing connections use.
constexpr int kWorkloadPorts = 61000;
constexpr int kFloorPorts = 63000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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

// What of deleted tenants is left, of each kind.
struct Left {
  int units = 0, databases = 0, roles = 0, rows = 0, snapshots = 0;
};

// One daemon with its edge, user manager and databases, for one N.
class World {
 public:
  // With erasing, the daemon allows destructive operations, runs the
  // workload runner as its own and backs the tenants up.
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
  // Waits until every tenant has a backup and none runs; how long that took.
  Result<Clock::duration> AwaitBackedUp();
  // count tenants from the given one.
  std::vector<DeletionTarget> Targets(int from, int count) const;
  // What the deleted tenants left behind.
  Result<Left> LeftBehind(const std::vector<DeletionTarget>& deleted);
  const std::string& api() const { return api_; }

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
  auto env = testing::WalkEnvironment(w->control_->DSN(), *server, kTenantDBSecret);
  std::string backups;
  if (erasing) {
    std::filesystem::create_directories(dir + "/secrets");
    std::ofstream(dir + "/secrets/node_key") << "key";
    backups = "[backup]\nrepository = " + dir + "/repo\nsecrets_dir = " + dir + "/secrets\n";
    env.insert(env.end(), {{"VYR_BACKUP_PASSWORD", kResticPassword},
                           {"VYR_BACKUP_ENV_RESTIC_CACHE_DIR", dir + "/restic-cache"}});
  }
  // The tenants' daemons reach their own databases on the throwaway server.
  std::ofstream(path) << "[deployment]\nbase_host = vyr.test\ncontrol_host = control.vyr.test\n"
                      << (erasing ? "allow_destructive = true\ntenant_storage_root = " + dir +
                                        "/tenants\n"
                                  : "")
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
                      << backups << w->edge_->Ini();
  auto cfg = testing::ResolveConfig(path, env);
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
  ::unsetenv("VYR_BACKUP_PASSWORD");
  ::unsetenv("VYR_BACKUP_ENV_RESTIC_CACHE_DIR");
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

Result<Clock::duration> World::AwaitBackedUp() {
  const auto began = Clock::now();
  const auto ctx = Context::WithTimeout(Context::Background(), 90min);
  auto control = dbx::Conn::Connect(ctx, control_->DSN());
  if (!control) return Fail(control.error());
  for (;;) {
    // A failed backup cools its tenant down for an hour: nothing to wait for.
    auto rows = (*control)->QueryContext(
        ctx,
        "SELECT (SELECT count(*) FROM tenant t WHERE t.kind = 'tenant' AND NOT EXISTS "
        "(SELECT 1 FROM backup b WHERE b.tenant_id = t.id AND b.status = 'ok')), "
        "(SELECT count(*) FROM backup WHERE status = 'running'), "
        "(SELECT coalesce(min(error), '') FROM backup WHERE status = 'failed')");
    if (!rows) return Fail(rows.error());
    const auto& row = rows->At(0);
    if (!row.Text(2).empty()) return Fail("a backup failed: " + std::string(row.Text(2)));
    if (row.Text(0) == "0" && row.Text(1) == "0") return Clock::now() - began;
    if (!ctx.SleepFor(1s)) return Fail(fmt::format("{} tenants not backed up", row.Text(0)));
  }
}

std::vector<DeletionTarget> World::Targets(int from, int count) const {
  std::vector<DeletionTarget> out;
  for (int i = from; i < from + count && i < static_cast<int>(tenants_.size()); i++) {
    out.push_back({tenants_[i].first, tenants_[i].second});
  }
  return out;
}

Result<Left> World::LeftBehind(const std::vector<DeletionTarget>& deleted) {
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
  backup::Restic repo(std::make_shared<systemd::ExecCommander>(),
                      {cfg_.backup.repository, cfg_.backup.password, cfg_.BackupEnvList()});
  auto snapshots = repo.Snapshots(ctx, "");
  if (!snapshots) return Fail(snapshots.error());
  const auto count = [&](dbx::Conn& conn, const std::string& sql,
                         const std::string& arg) -> Result<int> {
    auto rows = conn.QueryContext(ctx, sql, dbx::Args(arg));
    if (!rows) return Fail(rows.error());
    return std::stoi(std::string(rows->At(0).Text(0)));
  };
  Left left;
  for (const auto& [id, slug] : deleted) {
    std::vector<std::string> what;
    const auto add = [&](int& into, int n, const std::string& name) {
      into += n;
      if (n > 0) what.push_back(fmt::format("{} {}", n, name));
    };
    int running = 0;
    for (const auto& unit : *units) {
      if (unit.Running() && unit.name.ends_with("@" + slug + ".service")) running++;
    }
    add(left.units, running, "units");
    auto rows = count(**control,
                      "SELECT (SELECT count(*) FROM tenant WHERE id = $1) + "
                      "(SELECT count(*) FROM tenant_storage WHERE tenant_id = $1) + "
                      "(SELECT count(*) FROM tenant_route WHERE tenant_id = $1) + "
                      "(SELECT count(*) FROM managed_workload WHERE tenant_id = $1) + "
                      "(SELECT count(*) FROM backup WHERE tenant_id = $1)",
                      id);
    if (!rows) return Fail(rows.error());
    add(left.rows, *rows, "rows");
    const auto names = tenantdb::TenantNames(slug);
    auto databases =
        count(**server, "SELECT count(*) FROM pg_database WHERE datname = $1", names.database);
    if (!databases) return Fail(databases.error());
    add(left.databases, *databases, "databases");
    auto roles = count(**server, "SELECT count(*) FROM pg_roles WHERE rolname = $1", names.role);
    if (!roles) return Fail(roles.error());
    add(left.roles, *roles, "roles");
    add(left.snapshots,
        static_cast<int>(std::ranges::count_if(*snapshots,
                                               [&](const backup::ResticSnapshot& s) {
                                                 return std::ranges::find(s.tags, "tenant=" + id) !=
                                                        s.tags.end();
                                               })),
        "snapshots");
    if (what.empty()) continue;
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

// The deletions' worlds by N, and how many of its tenants each has deleted.
std::map<int, std::pair<std::unique_ptr<World>, int>> erasing;

Result<World*> ErasingWorld(int n) {
  auto& [world, deleted] = erasing[n];
  if (world) return world.get();
  auto made = World::Make(n + kDeletedInAll, true);
  if (!made) return Fail(made.error());
  world = std::move(*made);
  if (auto st = world->CreateTenants(); !st) return Fail(st.error());
  if (auto served = world->AwaitServed("\"args\"", Clock::now()); !served) {
    return Fail(served.error());
  }
  // Whatever the creation left to activate and prune is done first.
  for (int i = 0; i < 2; i++) {
    if (auto st = world->Pass(); !st) return Fail(st.error());
  }
  auto backed_up = world->AwaitBackedUp();
  if (!backed_up) return Fail(backed_up.error());
  std::cerr << "ParallelDeletions: " << world->n << " tenants backed up in " << Seconds(*backed_up)
            << " s\n";
  return world.get();
}

void ParallelDeletions(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int at_once = static_cast<int>(state.range(1));
  auto made = ErasingWorld(n);
  if (!made) return Skip(state, made.error());
  World& w = **made;
  int& deleted = erasing[n].second;
  const auto targets = w.Targets(deleted, at_once);
  deleted += at_once;
  const double load = LoadAverage();
  Burst burst;
  for (auto _ : state) {
    burst = DeleteAtOnce(w.api(), targets);
    state.SetIterationTime(Seconds(burst.took));
  }
  const Repeats repeats = RepeatOverloaded(w.api(), targets, burst);
  // A pass after the deletions must not bring any of them back.
  if (auto st = w.Pass(); !st) return Skip(state, st.error());
  auto left = w.LeftBehind(targets);
  if (!left) return Skip(state, left.error());
  std::vector<double> seconds;
  for (const auto& a : burst.answers) {
    state.counters[a.status ? "status_" + std::to_string(a.status) : "no_answer"] += 1;
    seconds.push_back(a.seconds);
  }
  state.counters["delete_p50_s"] = Percentile(seconds, 0.5);
  state.counters["delete_max_s"] = Percentile(seconds, 1);
  state.counters["repeated_503"] = repeats.repeated;
  state.counters["repeat_rounds"] = repeats.rounds;
  state.counters["repeat_s"] = Seconds(repeats.took);
  for (const auto& [status, count] : repeats.statuses) {
    state.counters["repeat_status_" + std::to_string(status)] = count;
  }
  state.counters["lists"] = static_cast<double>(burst.list_ms.size());
  state.counters["list_failed"] = burst.list_failed;
  state.counters["list_p50_ms"] = Percentile(burst.list_ms, 0.5);
  state.counters["list_p99_ms"] = Percentile(burst.list_ms, 0.99);
  state.counters["list_max_ms"] = Percentile(burst.list_ms, 1);
  state.counters["left_units"] = left->units;
  state.counters["left_databases"] = left->databases;
  state.counters["left_roles"] = left->roles;
  state.counters["left_rows"] = left->rows;
  state.counters["left_snapshots"] = left->snapshots;
  state.counters["load"] = load;
  if (deleted == kDeletedInAll) erasing.erase(n);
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
  // order; the deletions, 12, 24 and 32 at once, in another.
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
    for (int at_once : kDeletions) {
      benchmark::RegisterBenchmark("ParallelDeletions", ParallelDeletions)
          ->Args({n, at_once})
          ->ArgNames({"tenants", "at_once"})
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  worlds.clear();
  erasing.clear();
  return 0;
}
