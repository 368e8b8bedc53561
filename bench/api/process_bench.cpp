// The built daemon as operators run it, on loopback against the throwaway
// server: the time from starting the process to its first liveness answer
// (on a control database that already exists), its resident memory once
// idle, and the latency of GetTenant over one kept-alive connection. The
// daemon runs in user scope, as it must under root; the user manager it
// asks at start for its state directory is a stand-in that answers at once,
// so that the start measured is the daemon's own (without a user manager
// the daemon tries three times, 0.75 seconds, before it falls back).
// Needs STEERD_TEST_PG_DSN (start the throwaway server with:
// eval "$(scripts/pg-test start)"); works in a database of its own that it
// drops at the end.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/daemon.h"
#include "core/id.h"
#include "dbx/dsn.h"
#include "dbx/open.h"
#include "support/api/raw_client.h"
#include "support/bench_support.h"
#include "support/pg/test_database.h"

namespace steerd {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr std::string_view kListening = "steerd listening on ";

struct Setting {
  std::string server_dsn;
  std::string db_name;
  std::string control_dsn;
  std::string dir;
  std::string config;

  std::map<std::string, std::string> Env() const {
    return {{"VYR_CONTROL_DB", control_dsn},
            {"VYR_TENANT_PG_ADMIN_DSN", server_dsn},
            {"VYR_TENANT_DB_SECRET", "bench-tenant-db-secret"},
            {"VYR_MCP_DATABASE_PASSWORD", "bench-mcp-secret"},
            {"VYR_MCP_ENCRYPTION_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
            // Taken before the daemon's own PATH, which comes after it.
            {"PATH", dir + "/bin:/usr/bin:/bin"}};
  }
};

Setting* setting = nullptr;

Status Setup() {
  auto server = testpg::ServerDSN();
  if (!server) return Fail(server.error());
  auto s = std::make_unique<Setting>();
  s->server_dsn = *server;
  s->db_name = "steerd_process_bench_" + NewID().substr(24);
  size_t slash = s->server_dsn.find('/', s->server_dsn.find("://") + 3);
  if (slash == std::string::npos) return Fail("STEERD_TEST_PG_DSN is not a URL");
  size_t query = s->server_dsn.find('?', slash);
  s->control_dsn = s->server_dsn.substr(0, slash + 1) + s->db_name +
                   (query == std::string::npos ? "" : s->server_dsn.substr(query));
  std::string tmpl = std::filesystem::temp_directory_path() / "steerd-process-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp failed");
  s->dir = tmpl;
  s->config = s->dir + "/steerd.ini";
  // The stand-in user manager: answers the state directory a transient unit
  // would get, under the bench's own directory.
  std::filesystem::create_directories(s->dir + "/bin");
  std::filesystem::create_directories(s->dir + "/state");
  std::string stub = s->dir + "/bin/systemd-run";
  std::ofstream(stub) << "#!/bin/sh\nfor a; do case $a in --property=StateDirectory=*) "
                         "n=${a#--property=StateDirectory=};; esac; done\n"
                         "mkdir -p '"
                      << s->dir << "/state/$n' && echo '" << s->dir << "/state/'\"$n\"\n";
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  // An apex tenant, so that there is a tenant to read.
  std::ofstream(s->config) << testing::DaemonIni(
      s->dir, "127.0.0.1:0", "127.0.0.1:0",
      "[auth]\nmode = off\n[deployment]\napex_tenant = acme\napex_admin_email = ops@vyr.test\n");
  setting = s.release();
  return {};
}

void Teardown() {
  auto admin = dbx::OpenUnmigrated(Context::Background(), setting->server_dsn, {1, 0, {}, {}});
  if (admin) {
    (void)(*admin)->ExecContext(
        Context::Background(),
        "DROP DATABASE IF EXISTS " + dbx::QuoteIdentifier(setting->db_name) + " WITH (FORCE)");
    (*admin)->Close();
  }
  std::filesystem::remove_all(setting->dir);
  delete setting;
}

// A running daemon and the address of its API.
struct Running {
  std::unique_ptr<testing::Daemon> daemon;
  std::string address;
  Clock::duration to_serving{};
};

// Starts the daemon and waits until /livez answers 200.
Result<Running> Start() {
  Running r;
  auto begin = Clock::now();
  r.daemon = std::make_unique<testing::Daemon>(
      std::vector<std::string>{"--config", setting->config}, setting->Env());
  auto line = r.daemon->WaitForLine(std::string(kListening), kStartTimeout);
  if (!line) return Fail("the daemon did not start: " + r.daemon->Log());
  std::string rest = line->substr(line->find(kListening) + kListening.size());
  r.address = rest.substr(0, rest.find(' '));
  while (testing::HttpGet(r.address, "/livez").status != 200) {
    if (Clock::now() - begin > kStartTimeout) return Fail("/livez never answered 200");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  r.to_serving = Clock::now() - begin;
  return r;
}

// Resident memory of a process, in megabytes; 0 when unknown.
double ResidentMB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void Percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// Each iteration starts the daemon and stops it again; the first start,
// which creates and migrates the database, is left out.
void BM_StartToServing(benchmark::State& state) {
  {
    auto warm = Start();
    if (!warm) {
      state.SkipWithError(warm.error().Message().c_str());
      return;
    }
    warm->daemon->Signal(SIGTERM, std::chrono::seconds(10));
  }
  std::vector<double> ms;
  double idle_mb = 0;
  for (auto _ : state) {
    auto r = Start();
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
    r->daemon->Signal(SIGTERM, std::chrono::seconds(10));
    state.ResumeTiming();
  }
  Percentiles(state, ms);
  state.counters["idle_rss_mb"] = idle_mb;
}
BENCHMARK(BM_StartToServing)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// GetTenant of the apex tenant, one request after another on one connection.
void BM_GetTenant(benchmark::State& state) {
  auto r = Start();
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
  r->daemon->Signal(SIGTERM, std::chrono::seconds(10));
}
BENCHMARK(BM_GetTenant)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace steerd

int main(int argc, char** argv) {
  return steerd::bench::Main(argc, argv, "api_process_bench", steerd::Setup, steerd::Teardown);
}
