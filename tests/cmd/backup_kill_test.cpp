// The built daemon killed (SIGKILL, the children it started going with it as
// they do when the service's processes are all ended) in the middle of its
// backups: while restic stores a manual backup, while restic forgets with the
// repository locked exclusively, and while pg_dump writes the control
// database's dump. The next start leaves no stale lock, no spooled archive
// and no dump behind, and the next backups and their retention succeed
// without anyone's hand.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/daemon.h"
#include "core/id.h"
#include "dbx/open.h"
#include "runtime/systemd/command.h"
#include "support/backup/fake_tenant.h"
#include "support/backup/lock_holder.h"
#include "support/backup/zip_writer.h"
#include "support/pg/test_database.h"
#include "support/tenant/rows.h"
#include "tenantdb/names.h"

namespace steerd {
namespace {

namespace fs = std::filesystem;
using testing::Daemon;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr char kTenantSecret[] = "backup-kill-tenant-db-secret";
constexpr char kResticPassword[] = "backup-kill-password";

// The whole file, or what could be read of it: a process's files vanish
// with it.
std::string ReadFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The process's parent and its argument list, or nothing once it is gone.
struct ProcInfo {
  pid_t ppid = 0;
  char state = 0;
  std::vector<std::string> argv;
};
std::optional<ProcInfo> Proc(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
  ProcInfo p;
  p.state = stat[close + 2];
  p.ppid = std::atoi(stat.c_str() + close + 4);
  const std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    p.argv.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  return p;
}

// The parent's child that runs the program with the first argument, stopped
// the moment it is seen; 0 when none showed up in time.
pid_t CatchChild(pid_t parent, const std::string& program, const std::string& first_arg,
                 std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      auto p = Proc(pid);
      if (!p || p->ppid != parent || p->argv.size() < 2) continue;
      if (fs::path(p->argv[0]).filename() != program || p->argv[1] != first_arg) continue;
      ::kill(pid, SIGSTOP);
      return pid;
    }
  }
  return 0;
}

// Waits until the stopped process shows as stopped.
bool Stopped(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    auto p = Proc(pid);
    if (!p || p->state == 'Z') return false;
    if (p->state == 'T' || p->state == 't') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Lets a stopped process run a millisecond at a time until the condition
// holds; false when it ended first.
bool StepUntil(pid_t pid, const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (!Stopped(pid)) return false;
    if (done()) return true;
    ::kill(pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(pid, SIGSTOP);
  }
  return false;
}

class BackupKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testpg::ServerDSN();
    ASSERT_TRUE(server) << server.error().Message();
    server_dsn_ = *server;
    // A database nobody has made yet; the daemon creates it.
    db_name_ = "steerd_bkill_" + NewID().substr(24);
    control_dsn_ = testing::DatabaseURL(server_dsn_, db_name_);
    ASSERT_FALSE(control_dsn_.empty()) << "expected a URL: " << server_dsn_;
    std::string tmpl = ::testing::TempDir() + "steerd-bkill-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/secrets");
    fs::create_directories(dir_ + "/tmp");
    std::ofstream(dir_ + "/secrets/node_key") << "key";
    config_ = dir_ + "/steerd.ini";
    std::ofstream(config_) << testing::DaemonIni(
        dir_, "127.0.0.1:0", "127.0.0.1:0",
        "[auth]\nmode = off\n[reconcile]\ninterval = 1h\n[backup]\nrepository = " + repo() +
            "\nsecrets_dir = " + dir_ + "/secrets\n[deployment]\ntenant_storage_root = " + dir_ +
            "/tenants\n");
  }

  void TearDown() override {
    daemon_.reset();
    if (pool_) pool_->Close();
    testing::DropDatabase(server_dsn_, db_name_);
    fs::remove_all(dir_);
  }

  std::string repo() const { return dir_ + "/repo"; }

  // Starts the daemon and waits until it serves: the API's address.
  std::string Start() {
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{"--config", config_},
        std::map<std::string, std::string>{
            {"VYR_CONTROL_DB", control_dsn_},
            {"VYR_TENANT_PG_ADMIN_DSN", server_dsn_},
            {"VYR_TENANT_DB_SECRET", kTenantSecret},
            {"VYR_MCP_DATABASE_PASSWORD", "mcp-secret"},
            {"VYR_MCP_ENCRYPTION_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
            {"VYR_BACKUP_PASSWORD", kResticPassword},
            {"VYR_BACKUP_ENV_RESTIC_CACHE_DIR", dir_ + "/cache"},
            {"TMPDIR", dir_ + "/tmp"}});
    auto line = daemon_->WaitForLine("steerd listening on ", kStartTimeout);
    EXPECT_TRUE(line) << daemon_->Log();
    if (!line) return "";
    std::string rest = line->substr(line->find("steerd listening on ") + 20);
    if (!pool_) {
      auto pool = dbx::OpenUnmigrated(Context::Background(), control_dsn_, {2, 0, {}, {}});
      EXPECT_TRUE(pool) << pool.error().Message();
      if (pool) pool_ = *pool;
    }
    return rest.substr(0, rest.find(' '));
  }

  // Ends the daemon and the stopped child at once, as a kill of all the
  // service's processes does, and waits until the child is reaped: until
  // then its process id still counts as running.
  void KillWith(pid_t child) {
    EXPECT_TRUE(daemon_->Signal(SIGKILL, std::chrono::seconds(10)));
    ::kill(child, SIGKILL);
    for (int i = 0; i < 3000 && Proc(child); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(Proc(child)) << "the killed child was never reaped";
  }

  // The locks a killed process left are gone once the next start serves. The
  // new daemon's own sweep may already hold a lock of its own by then, so
  // only the old ones are looked for.
  void ExpectCleared(const std::vector<std::string>& left) {
    for (const auto& name : left) {
      EXPECT_FALSE(fs::exists(repo() + "/locks/" + name)) << name << "\n" << daemon_->Log();
    }
  }

  std::string Query(const std::string& sql, const dbx::Params& args = {}) {
    auto rows = pool_->QueryContext(Context::Background(), sql, args);
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows || rows->Size() == 0 || rows->At(0).IsNull(0)) return "";
    return std::string(rows->At(0).Text(0));
  }

  // Waits until the query answers the value; what it answered last.
  std::string WaitFor(const std::string& sql, const dbx::Params& args, const std::string& want,
                      std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while ((got = Query(sql, args)) != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
  }

  // Waits until the running daemon's own sweep has ended once. A daemon
  // started after a kill sweeps at once (the killed one's sweep job is
  // finalised at start), and that sweep's repository-wide work (the weekly
  // prune among it) does not wait for a manual backup's retention.
  bool Swept() {
    const std::string mine = "/" + std::to_string(daemon_->Pid()) + "/";
    return WaitFor(
               "SELECT (count(*) > 0)::text FROM job WHERE kind = 'backup' AND "
               "finalized_at IS NOT NULL AND strpos(attempted_by, $1) > 0",
               dbx::Args(mine), "true") == "true";
  }

  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    return out;
  }

  // restic on the daemon's repository, as an operator runs it by hand.
  Result<std::string> Restic(std::vector<std::string> args) {
    runtime::systemd::ExecCommander exec;
    return exec.Run(Context::Background(),
                    {"restic", std::move(args),
                     std::vector<std::string>{"PATH=/usr/bin:/bin", "RESTIC_REPOSITORY=" + repo(),
                                              "RESTIC_PASSWORD=" + std::string(kResticPassword),
                                              "RESTIC_CACHE_DIR=" + dir_ + "/hand-cache"},
                     nullptr});
  }

  std::vector<std::string> ControlDumps() {
    std::vector<std::string> out;
    for (const auto& name : Entries(dir_ + "/tmp")) {
      if (name.starts_with("vyr-control-backup-")) out.push_back(name);
    }
    return out;
  }

  std::string server_dsn_, control_dsn_, db_name_, dir_, config_;
  std::unique_ptr<Daemon> daemon_;
  std::shared_ptr<dbx::Pool> pool_;
};

TEST_F(BackupKillTest, KilledWhileResticHoldsTheRepositoryTheNextStartClearsItsLocksAndSpool) {
  std::string api = Start();
  ASSERT_FALSE(api.empty());
  // The first sweep creates the repository and backs the control plane up.
  // It is let finish: its repository-wide work (a prune) takes a lock of its
  // own, and a restic the kill below leaves running holds that lock.
  ASSERT_EQ(
      WaitFor("SELECT count(*) FROM control_setting WHERE key = 'backup.controlLastAt'", {}, "1"),
      "1")
      << daemon_->Log();
  ASSERT_TRUE(Swept()) << daemon_->Log();

  // A running tenant the sweep leaves alone (no daily backups), whose
  // workload serves its archive; its backups are asked for by hand.
  const std::string id = NewID(), slug = "kill" + id.substr(30);
  backuptest::FakeTenant workload(tenantdb::SigningKey(kTenantSecret, id));
  const std::string archive = dir_ + "/archive.zip";
  backuptest::WriteTenantArchive(archive, 8 << 20);
  workload.ServeArchive(archive);
  ASSERT_TRUE(pool_->ExecContext(
      Context::Background(),
      "INSERT INTO tenant (id, slug, display_name, state, hosting_kind, kind, created_at, "
      "updated_at) VALUES ($1, $2, $2, 'active', 'hosted', 'tenant', 1, 1)",
      dbx::Args(id, slug)));
  ASSERT_TRUE(testrows::Dependants(*pool_, id, slug));
  ASSERT_TRUE(pool_->ExecContext(Context::Background(),
                                 "UPDATE tenant_storage SET backup_policy = 'none' WHERE "
                                 "tenant_id = $1",
                                 dbx::Args(id)));
  ASSERT_TRUE(pool_->ExecContext(Context::Background(),
                                 "UPDATE workload_revision SET endpoint = $2 WHERE workload_id IN "
                                 "(SELECT id FROM managed_workload WHERE tenant_id = $1)",
                                 dbx::Args(id, workload.endpoint())));
  const dbx::Params by_tenant = dbx::Args(id);
  const std::string spool = dir_ + "/tenants/.spool/" + slug;

  // Killed while restic stores the manual backup, its lock taken.
  auto started = testing::HttpRequest(api, "POST", "/v1/tenants/" + id + "/backups");
  ASSERT_EQ(started.status, 202) << started.body;
  pid_t restic = CatchChild(daemon_->Pid(), "restic", "backup", std::chrono::seconds(60));
  ASSERT_NE(restic, 0) << daemon_->Log();
  ASSERT_TRUE(StepUntil(restic, [&] { return backuptest::LockCount(repo()) > 0; }));
  KillWith(restic);
  auto left = backuptest::LockNames(repo());
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(fs::exists(spool + "/backup.zip"));

  api = Start();
  ASSERT_FALSE(api.empty());
  ExpectCleared(left);
  EXPECT_TRUE(Entries(dir_ + "/tenants/.spool").empty());
  EXPECT_EQ(Query("SELECT status FROM backup WHERE tenant_id = $1", by_tenant), "failed");

  // The next manual backup and its retention succeed; killed again while its
  // retention forgets, with the repository locked exclusively.
  ASSERT_TRUE(Swept()) << daemon_->Log();
  started = testing::HttpRequest(api, "POST", "/v1/tenants/" + id + "/backups");
  ASSERT_EQ(started.status, 202) << started.body;
  restic = CatchChild(daemon_->Pid(), "restic", "forget", std::chrono::seconds(60));
  ASSERT_NE(restic, 0) << daemon_->Log();
  EXPECT_EQ(Query("SELECT count(*) FROM backup WHERE tenant_id = $1 AND status = 'ok'", by_tenant),
            "1");
  ASSERT_TRUE(StepUntil(restic, [&] { return backuptest::LockCount(repo()) > 0; }));
  KillWith(restic);
  left = backuptest::LockNames(repo());
  ASSERT_EQ(left.size(), 1u);

  api = Start();
  ASSERT_FALSE(api.empty());
  ExpectCleared(left);
  ASSERT_TRUE(Swept()) << daemon_->Log();
  // The retention keeps every backup of the day; a snapshot forgotten by
  // hand shows that the next one runs to its end.
  auto forgotten = Restic({"forget", Query("SELECT snapshot_ref FROM backup WHERE tenant_id = $1 "
                                           "AND status = 'ok'",
                                           by_tenant)});
  ASSERT_TRUE(forgotten) << forgotten.error().Message();
  started = testing::HttpRequest(api, "POST", "/v1/tenants/" + id + "/backups");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(
      WaitFor("SELECT count(*) FROM backup WHERE tenant_id = $1 AND status = 'ok'", by_tenant, "2"),
      "2")
      << daemon_->Log();
  // Its retention ran: the backup whose snapshot is gone is found, and its
  // row says so.
  EXPECT_EQ(WaitFor("SELECT count(*) FROM backup WHERE tenant_id = $1 AND forgotten_at IS NOT NULL",
                    by_tenant, "1"),
            "1")
      << daemon_->Log();
  EXPECT_THAT(daemon_->Log(), Not(HasSubstr("retention:")));
  EXPECT_EQ(backuptest::LockCount(repo()), 0);
  EXPECT_EQ(daemon_->Signal(SIGTERM, std::chrono::seconds(10)), 0) << daemon_->Log();
}

TEST_F(BackupKillTest, KilledWhilePgDumpWritesTheControlDumpTheNextStartRemovesIt) {
  Daemon* first = nullptr;
  std::string api = Start();
  ASSERT_FALSE(api.empty());
  first = daemon_.get();
  // The sweep at start backs the control plane up: its secrets, then the
  // dump of the control database.
  const pid_t dump =
      CatchChild(first->Pid(), "pg_dump", "--format=custom", std::chrono::seconds(60));
  ASSERT_NE(dump, 0) << first->Log();
  const auto dumps = ControlDumps();
  ASSERT_EQ(dumps.size(), 1u);
  const std::string dir = dir_ + "/tmp/" + dumps[0];
  struct stat d {
  }, f{};
  ASSERT_EQ(::stat(dir.c_str(), &d), 0);
  ASSERT_EQ(::stat((dir + "/control.dump").c_str(), &f), 0);
  EXPECT_EQ(d.st_mode & 0777, 0700u);
  EXPECT_EQ(f.st_mode & 0777, 0600u);
  KillWith(dump);
  ASSERT_EQ(ControlDumps().size(), 1u);

  api = Start();
  ASSERT_FALSE(api.empty());
  EXPECT_THAT(daemon_->Log(), HasSubstr("backup: removed " + dir + " left by an earlier process"));
  // The control backup runs again, and completes with its retention;
  // nothing of its dump stays. (The sweep job the killed process left
  // running is finalised as the daemon starts, so the next sweep runs at
  // once.)
  ASSERT_EQ(WaitFor("SELECT count(*) FROM control_setting WHERE key = 'backup.controlLastAt'", {},
                    "1", std::chrono::seconds(240)),
            "1")
      << daemon_->Log();
  EXPECT_TRUE(ControlDumps().empty());
  EXPECT_EQ(backuptest::LockCount(repo()), 0);
  EXPECT_EQ(daemon_->Signal(SIGTERM, std::chrono::seconds(10)), 0) << daemon_->Log();
}

}  // namespace
}  // namespace steerd
