/*
 * Runs the daemon as a child process in a throwaway setting and measures its start and memory.
 * SetupDaemon derives the DSNs, writes two configuration files into a temporary directory and
 * publishes the result through one global pointer. StartDaemon, ControlDSN and TeardownDaemon
 * dereference that pointer unchecked, so they may run only after a successful setup and before the
 * teardown. Daemons started in between share the same control database and directory.
 */
#include "built_daemon.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/id.h"
#include "dbx/dsn.h"
#include "dbx/open.h"
#include "support/pg/test_database.h"

namespace steerd::bench {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds the wait for the listening line, and then the /livez polling, which is counted from the
// same beginning and not anew.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr std::string_view kListening = "steerd listening on ";

struct Setting {
  std::string server_dsn;
  std::string db_name;
  std::string control_dsn;
  std::string dir;
  std::string config;
  std::string backups_config;  // the same with a backup repository

  std::map<std::string, std::string> Env(bool with_backups) const {
    std::map<std::string, std::string> env = {
        {"VYR_CONTROL_DB", control_dsn},
        {"VYR_TENANT_PG_ADMIN_DSN", server_dsn},
        {"VYR_TENANT_DB_SECRET", std::string(kTenantDbSecret)},
        {"VYR_MCP_DATABASE_PASSWORD", "bench-mcp-secret"},
        {"VYR_MCP_ENCRYPTION_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}};
    if (with_backups) {
      env["VYR_BACKUP_PASSWORD"] = "bench-backup-password";
      env["VYR_BACKUP_ENV_RESTIC_CACHE_DIR"] = dir + "/cache";
    }
    return env;
  }
};

// Owned here from the end of SetupDaemon until TeardownDaemon deletes it; null if the setup
// failed.
Setting* setting = nullptr;

// The key includes its colon. For "VmRSS:   20480 kB", stod skips the blanks, stops at the unit
// and yields 20480, so the result is 20 MB. A process that is gone has no file to read, which
// gives 0.
double StatusMB(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

}  // namespace

Status SetupDaemon() {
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
  // An apex tenant, so that there is a tenant to read, whose database the
  // console reaches on the throwaway server.
  size_t at = s->server_dsn.find('@');
  std::string host = s->server_dsn.substr(at + 1, slash - at - 1);
  const std::string tail =
      "[auth]\nmode = off\n[deployment]\napex_tenant = acme\napex_admin_email = ops@vyr.test\n"
      "[database]\ntenant_app_host = " +
      host + "\n";
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // daemon reads it.
  std::ofstream(s->config) << testing::DaemonIni(s->dir, "127.0.0.1:0", "127.0.0.1:0", tail);
  // The variant with a repository: pushed archives go to its spool.
  s->backups_config = s->dir + "/steerd-backups.ini";
  std::filesystem::create_directories(s->dir + "/secrets");
  std::ofstream(s->dir + "/secrets/node_key") << "key";
  std::ofstream(s->backups_config) << testing::DaemonIni(
      s->dir, "127.0.0.1:0", "127.0.0.1:0",
      tail + "[backup]\nrepository = " + s->dir + "/repo\nsecrets_dir = " + s->dir + "/secrets\n");
  setting = s.release();
  return {};
}

void TeardownDaemon() {
  // Connects through the server's DSN because PostgreSQL refuses to drop the database a session is
  // connected to. FORCE ends sessions still open there, and IF EXISTS covers a run in which the
  // database was never created.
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

const std::string& ControlDSN() { return setting->control_dsn; }

Result<RunningDaemon> StartDaemon(bool with_backups) {
  RunningDaemon r;
  auto begin = Clock::now();
  r.daemon = std::make_unique<testing::Daemon>(
      std::vector<std::string>{"--config",
                               with_backups ? setting->backups_config : setting->config},
      setting->Env(with_backups));
  auto line = r.daemon->WaitForLine(std::string(kListening), kStartTimeout);
  if (!line) return Fail("the daemon did not start: " + r.daemon->Log());
  // Takes the text between the prefix and the next space, or the whole rest when there is none.
  // The port is known only from this line, since the configuration asks for port 0.
  std::string rest = line->substr(line->find(kListening) + kListening.size());
  r.address = rest.substr(0, rest.find(' '));
  while (testing::HttpGet(r.address, "/livez").status != 200) {
    if (Clock::now() - begin > kStartTimeout) return Fail("/livez never answered 200");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  r.to_serving = Clock::now() - begin;
  // Captures the Daemon's heap address, not r, which is moved to the caller. The wait looks for a
  // byte the log is not expected to hold, so it reads on until its 100 ms are up and then checks
  // for a stop.
  r.log_reader = std::make_unique<std::jthread>([d = r.daemon.get()](std::stop_token stop) {
    while (!stop.stop_requested()) (void)d->WaitForLine("\x01", std::chrono::milliseconds(100));
  });
  return r;
}

std::optional<int> RunningDaemon::Stop() {
  // Destroying the jthread requests a stop and joins it, so the reader no longer uses the daemon
  // when the signal is sent.
  log_reader.reset();
  return daemon->Signal(SIGTERM, std::chrono::seconds(10));
}

double ResidentMB(pid_t pid) { return StatusMB(pid, "VmRSS:"); }
double PeakResidentMB(pid_t pid) { return StatusMB(pid, "VmHWM:"); }

Spread SpreadOf(std::vector<double> ms) {
  Spread s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  // With an even count this is the upper of the two middle values: 3 for {1, 2, 3, 4}.
  s.median = ms[ms.size() / 2];
  // Up to 100 samples this is the maximum (40 samples: index 39); with 200 it is index 198, the
  // second largest.
  s.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  s.max = ms.back();
  return s;
}

}  // namespace steerd::bench
