// The daemon killed outright in the middle of its work, as a program of its
// own under a private systemd user manager with the stand-in tenant daemon
// as every tenant's release and a throwaway control database: killed while a
// deletion waits for the tenant's units to stop (the stop itself still
// running in the systemctl it started), and while a reseed takes its
// pre-reset backup (restic, and the daemon's own edge so that the tenant's
// revision is active), and while a pass stops a suspended tenant's unit.
// After a restart the daemon serves at once, the deletion repeated leaves
// nothing of the tenant behind, the reseed is done again from the start, and
// the suspended tenant made active again runs again.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/daemon.h"
#include "cmd/edge_walk.h"
#include "cmd/runtime_walk.h"
#include "core/id.h"
#include "core/text.h"
#include "dbx/conn.h"
#include "runtime/systemd/command.h"
#include "support/edge/refusing_admin.h"
#include "support/tenant/work_lock.h"
#include "tenant/work_lock.h"
#include "tenantdb/manager.h"

namespace steerd {
namespace {

using testing::Daemon;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::HttpGet;
using testing::HttpRequest;
using testing::RuntimeWalkTest;
namespace fs = std::filesystem;
namespace systemd = runtime::systemd;
using Json = nlohmann::json;

constexpr char kResticPassword[] = "crash-test-restic-password";
// The daemon with only its edge documents adapted to the packaged caddy.
const std::string kPackagedEdgeDaemon = std::string(STEERD_BINARY_DIR) + "/tests/cmd/steerd-dev";

class CrashTest : public RuntimeWalkTest {
 protected:
  void TearDown() override {
    for (const auto& [name, value] : extra_env_) ::unsetenv(name.c_str());
    RuntimeWalkTest::TearDown();
  }

  // Writes the daemon's file (checked as the daemon would resolve it) with
  // fixed listen ports, so a restart must bind the same ones; the extra
  // variables go to the daemon and its tenants.
  void Write(const std::string& sections, const std::string& deployment,
             const std::vector<std::pair<std::string, std::string>>& env) {
    extra_env_ = env;
    api_ = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
    const std::string metrics = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
    cfg_ = Configure(sections,
                     "listen = " + api_ + "\nmetrics_listen = " + metrics +
                         "\nallow_destructive = true\n" + deployment,
                     env);
    auto server = testpg::ServerDSN();
    ASSERT_TRUE(server);
    for (const auto& [name, value] :
         testing::WalkEnvironment(db_->DSN(), *server, testing::kTenantDBSecret)) {
      daemon_env_[name] = value;
    }
    for (const auto& [name, value] : env) daemon_env_[name] = value;
    daemon_env_["HOME"] = manager_->home();
    daemon_env_["XDG_RUNTIME_DIR"] = manager_->dir() + "/run";
  }

  // Starts the daemon in place of the last one (which is dead by now) and
  // waits until it serves: it has logged its API listener. Before serving,
  // a start clears what the killed one left in the repository and judges its
  // running backups by the snapshots there, each bounded by 30 s of restic,
  // which a loaded machine may spend in full.
  void Start(const std::string& program = testing::kSteerdBinary) {
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{"--config", manager_->dir() + "/steerd.ini"}, daemon_env_,
        program);
    auto line = daemon_->WaitForLine("steerd listening on ", std::chrono::seconds(90));
    EXPECT_TRUE(line) << "the daemon did not serve:\n" << daemon_->Log();
  }

  // Polls the check, keeping the daemon's log drained meanwhile.
  bool Within(const std::function<bool()>& check,
              std::chrono::seconds patience = std::chrono::seconds(30)) {
    return Eventually(
        [&] {
          daemon_->Drain();
          return check();
        },
        patience);
  }

  // Creates the tenant over the API and waits until it is active.
  std::string CreateActive(const std::string& slug) {
    auto created = HttpRequest(
        api_, "POST", "/v1/tenants",
        R"({"slug":")" + slug + R"(","displayName":"Crash","signupAdminEmail":"ops@vyr.test"})");
    EXPECT_EQ(created.status, 201) << created.body;
    auto j = Json::parse(created.body, nullptr, false);
    if (created.status != 201 || !j.contains("id")) return "";
    const std::string id = j["id"];
    EXPECT_TRUE(
        Within([&] { return Query("SELECT state FROM tenant WHERE id = $1", id) == "active"; },
               std::chrono::seconds(90)))
        << daemon_->Drain() << manager_->Log();
    return id;
  }

  std::string Query(const std::string& sql, const std::string& arg) {
    if (!control_) {
      auto conn = dbx::Conn::Connect(Context::Background(), db_->DSN());
      EXPECT_TRUE(conn) << conn.error().Message();
      if (!conn) return "";
      control_ = std::move(*conn);
    }
    auto rows = control_->QueryContext(Context::Background(), sql, dbx::Args(arg));
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows || rows->Size() == 0 || rows->At(0).IsNull(0)) return "";
    return std::string(rows->At(0).Text(0));
  }

  static std::string Systemctl(const std::vector<std::string>& args) {
    systemd::ExecCommander exec;
    auto r = exec.Run(Context::Background(), systemd::SystemdCommand("user", "systemctl", args));
    return r ? std::string(TrimSpace(*r)) : r.error().Message();
  }
  static std::string ActiveState(const std::string& unit) {
    return Systemctl({"show", "--property=ActiveState", "--value", unit});
  }
  // Whether a unit of the tenant runs: one stopping does not count.
  static bool TenantUnitRuns(const std::string& slug) {
    for (const char* slot : {"a", "b", "c"}) {
      if (ActiveState(testing::UnitPrefix() + "-tenant-" + slot + "@" + slug + ".service") ==
          "active") {
        return true;
      }
    }
    return false;
  }

  // The files of the runner that name the instance.
  std::vector<std::string> InstanceFiles(const std::string& instance) {
    std::vector<std::string> out;
    for (const std::string& dir : {manager_->credentials_dir(), manager_->dir() + "/workloads"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.find("@" + instance + ".") != std::string::npos) out.push_back(e.path().string());
      }
    }
    return out;
  }

  // The descriptors of the process that would reach a program it runs, as
  // two looks half a second apart both see them (a file read in passing is
  // not held).
  static std::vector<std::string> InheritableDescriptors(pid_t pid) {
    auto first = InheritableNow(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<std::string> out;
    for (const auto& fd : InheritableNow(pid)) {
      if (std::find(first.begin(), first.end(), fd) != first.end()) out.push_back(fd);
    }
    return out;
  }
  static std::vector<std::string> InheritableNow(pid_t pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string fd = e.path().filename().string();
      if (std::stoi(fd) < 3) continue;
      std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
      std::string line;
      unsigned long flags = 0;
      while (std::getline(info, line)) {
        if (line.starts_with("flags:")) flags = std::stoul(line.substr(6), nullptr, 8);
      }
      if (!info.eof()) continue;  // gone meanwhile
      if ((flags & O_CLOEXEC) == 0) {
        std::error_code lec;
        out.push_back(fd + " -> " + fs::read_symlink(e.path(), lec).string());
      }
    }
    return out;
  }

  // The tenant's work lock, taken as another party would hold it: the
  // passes leave the tenant alone while the test holds it.
  tenant::TenantWorkHold Hold(const std::string& id) {
    if (!locks_) {
      auto pool = db_->Pool();
      EXPECT_TRUE(pool) << pool.error().Message();
      locks_ = pool.value_or(nullptr);
    }
    auto hold = tenant::TenantWorkHold::Take(
        *locks_, Context::WithTimeout(Context::Background(), std::chrono::seconds(60)), id,
        "a test");
    EXPECT_TRUE(hold) << hold.error().Message();
    return std::move(hold.value());
  }

  config::File cfg_;
  std::string api_;
  std::shared_ptr<dbx::Pool> locks_;
  std::map<std::string, std::string> daemon_env_;
  std::vector<std::pair<std::string, std::string>> extra_env_;
  std::unique_ptr<dbx::Conn> control_;
  std::unique_ptr<Daemon> daemon_;
};

// Killed while the deletion waits for the tenant's unit to stop: the
// systemctl it started goes on stopping the unit, and the restarted daemon
// binds the same ports at once. The repeated request then leaves no unit,
// no credential or metadata file and no row of the tenant.
TEST_F(CrashTest, ADeletionKilledWhileUnitsStopIsFinishedByItsRepeat) {
  Write("", "", {{"VYR_WORKLOAD_STANDIN_STOP_DELAY_MS", "25000"}});
  ASSERT_FALSE(HasFailure());
  Start();
  ASSERT_FALSE(HasFailure());
  const std::string slug = "crash" + NewID().substr(30);
  const std::string id = CreateActive(slug);
  ASSERT_FALSE(HasFailure());
  const std::string unit = testing::UnitPrefix() + "-tenant-a@" + slug + ".service";
  ASSERT_EQ(ActiveState(unit), "active");
  ASSERT_FALSE(InstanceFiles(slug).empty());
  const std::string delete_path = "/v1/tenants/" + id + "/deployment?confirmSlug=" + slug;

  auto cut =
      std::async(std::launch::async, [&] { return HttpRequest(api_, "DELETE", delete_path); });
  ASSERT_TRUE(Within([&] { return ActiveState(unit) == "deactivating"; }))
      << daemon_->Drain() << manager_->Log();
  daemon_->Signal(SIGKILL, std::chrono::seconds(5));

  // The stop the killed daemon started still runs when the new one starts.
  // The passes of the new one are kept off the tenant until the repeat, so
  // that the repeat itself must remove what the stop leaves.
  ASSERT_EQ(ActiveState(unit), "deactivating");
  auto held = Hold(id);
  Start();
  ASSERT_FALSE(HasFailure()) << "a program the killed daemon ran held its ports";
  EXPECT_EQ(ActiveState(unit), "deactivating");
  EXPECT_EQ(cut.get().status, 0) << "the deletion was not cut short";
  EXPECT_EQ(HttpGet(api_, "/livez").status, 200);
  EXPECT_THAT(InheritableDescriptors(daemon_->Pid()), ::testing::IsEmpty())
      << "descriptors a program the daemon runs would inherit";

  // systemd lets the stopped unit go; its files stay where no listing of
  // units finds them.
  ASSERT_TRUE(Within([&] { return ActiveState(unit) == "inactive"; }, std::chrono::seconds(60)));
  EXPECT_EQ(Query("SELECT state FROM tenant WHERE id = $1", id), "archived");
  ASSERT_FALSE(InstanceFiles(slug).empty());

  // The repeat waits for the lock; released, it goes to the repeat first.
  auto repeat =
      std::async(std::launch::async, [&] { return HttpRequest(api_, "DELETE", delete_path); });
  ASSERT_TRUE(
      testwork::SomeoneAwaitsALock(*locks_, Context::Background(), std::chrono::seconds(30)))
      << daemon_->Drain();
  held.Release();
  auto repeated = repeat.get();
  ASSERT_EQ(repeated.status, 200) << repeated.body << daemon_->Drain();
  EXPECT_THAT(InstanceFiles(slug), ::testing::IsEmpty());
  EXPECT_EQ(Systemctl({"list-units", "--all", "--plain", "--no-legend",
                       testing::UnitPrefix() + "-tenant-*@" + slug + ".service"}),
            "");
  for (const char* table :
       {"tenant_storage", "tenant_deployment", "tenant_route", "managed_workload", "tenant_auth"}) {
    EXPECT_EQ(Query(std::string("SELECT count(*) FROM ") + table + " WHERE tenant_id = $1", id),
              "0")
        << table;
  }
  EXPECT_EQ(Query("SELECT count(*) FROM tenant WHERE id = $1", id), "0");
  const std::string tenant_db = TenantDatabases(cfg_).DescribeDatabase(id, slug).DBName;
  auto server = dbx::Conn::Connect(Context::Background(), *testpg::ServerDSN());
  ASSERT_TRUE(server) << server.error().Message();
  auto dbs = (*server)->QueryContext(Context::Background(),
                                     "SELECT count(*) FROM pg_database WHERE datname = $1",
                                     dbx::Args(tenant_db));
  ASSERT_TRUE(dbs) << dbs.error().Message();
  EXPECT_EQ(dbs->At(0).Text(0), "0");
  EXPECT_EQ(daemon_->Signal(SIGTERM, std::chrono::seconds(20)), 0) << daemon_->Drain();
}

// Killed while the reseed takes its pre-reset backup: the request is still
// there, so the restarted daemon backs up, resets and seeds again, and the
// request goes only once the seed has run.
TEST_F(CrashTest, AReseedKilledDuringItsPreResetBackupIsRedone) {
  const testing::WalkEdge caddy(manager_->dir() + "/edge");
  const std::string dir = manager_->dir();
  fs::create_directories(dir + "/secrets");
  Write(
      "[backup]\nrepository = " + dir + "/repo\nsecrets_dir = " + dir + "/secrets\n" + caddy.Ini(),
      "tenant_storage_root = " + dir + "/tenants\n",
      {{"VYR_BACKUP_PASSWORD", kResticPassword},
       {"VYR_BACKUP_ENV_RESTIC_CACHE_DIR", dir + "/restic-cache"},
       {"VYR_WORKLOAD_STANDIN_BACKUP_DELAY_MS", "4000"},
       {"VYR_WORKLOAD_STANDIN_SEED_MARK", "1"}});
  ASSERT_FALSE(HasFailure());
  Start(kPackagedEdgeDaemon);
  ASSERT_FALSE(HasFailure());
  const std::string slug = "reseed" + NewID().substr(30);
  const std::string id = CreateActive(slug);
  ASSERT_FALSE(HasFailure());
  // A backup pulls from the revision the edge serves.
  ASSERT_TRUE(Within(
      [&] {
        return !Query("SELECT active_revision_id FROM managed_workload WHERE tenant_id = $1", id)
                    .empty();
      },
      std::chrono::seconds(60)))
      << daemon_->Drain();

  // The sweep at start creates the repository; a creation cut short by the
  // kill is not what this test is about.
  ASSERT_TRUE(
      daemon_->WaitForLine("backup: initialized restic repository", std::chrono::seconds(60)))
      << daemon_->Log();

  // The tenant's data before the reseed.
  const std::string tenant_dsn = TenantDatabases(cfg_).DescribeDatabase(id, slug).DirectDSN;
  {
    auto tenant = dbx::Conn::Connect(Context::Background(), tenant_dsn);
    ASSERT_TRUE(tenant) << tenant.error().Message();
    ASSERT_TRUE(
        (*tenant)->ExecContext(Context::Background(), "CREATE TABLE before_reseed (x INT)"));
  }
  auto reseed = HttpRequest(api_, "POST", "/v1/tenants/" + id + "/reseed?confirmSlug=" + slug);
  ASSERT_EQ(reseed.status, 202) << reseed.body;
  ASSERT_TRUE(Within(
      [&] {
        return Query(
                   "SELECT count(*) FROM backup WHERE tenant_id = $1 AND kind = 'pre_import' "
                   "AND status = 'running'",
                   id) == "1";
      },
      std::chrono::seconds(60)))
      << daemon_->Drain();
  const std::string killed = "/" + std::to_string(daemon_->Pid()) + "/";
  daemon_->Signal(SIGKILL, std::chrono::seconds(5));
  ASSERT_FALSE(Query("SELECT reseed_requested_at FROM tenant WHERE id = $1", id).empty())
      << "the request went with the killed run";
  ASSERT_NE(
      Query("SELECT count(*) FROM job WHERE state = 'running' AND strpos(attempted_by, $1) > 0",
            killed),
      "0");

  // The killed daemon's jobs are finalised as the new one starts, so its
  // passes are not held up. Whenever the request is seen gone, the seed has
  // run on the new database.
  Start(kPackagedEdgeDaemon);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(
      Query("SELECT count(*) FROM job WHERE state = 'running' AND strpos(attempted_by, $1) > 0",
            killed),
      "0");
  auto seeded = [&]() -> std::optional<bool> {
    auto tenant = dbx::Conn::Connect(
        Context::WithTimeout(Context::Background(), std::chrono::seconds(5)), tenant_dsn);
    if (!tenant) return std::nullopt;  // the database is being reset
    auto rows = (*tenant)->QueryContext(
        Context::Background(), "SELECT count(*) FROM pg_tables WHERE tablename = 'standin_seed'");
    if (!rows) return std::nullopt;
    return rows->At(0).Text(0) == "1";
  };
  std::vector<std::string> early;
  ASSERT_TRUE(Within(
      [&] {
        const bool requested =
            !Query("SELECT reseed_requested_at FROM tenant WHERE id = $1", id).empty();
        if (!requested) {
          auto s = seeded();
          if (s && !*s) early.push_back("request cleared before the seed");
        }
        return !requested && Query("SELECT state FROM tenant WHERE id = $1", id) == "active";
      },
      std::chrono::seconds(180)))
      << daemon_->Drain() << manager_->Log();
  EXPECT_THAT(early, ::testing::IsEmpty());

  auto tenant = dbx::Conn::Connect(Context::Background(), tenant_dsn);
  ASSERT_TRUE(tenant) << tenant.error().Message();
  auto tables = (*tenant)->QueryContext(
      Context::Background(),
      "SELECT tablename FROM pg_tables WHERE tablename IN ('before_reseed', 'standin_seed')");
  ASSERT_TRUE(tables) << tables.error().Message();
  ASSERT_EQ(tables->Size(), 1u) << "the data was not replaced";
  EXPECT_EQ(tables->At(0).Text(0), "standin_seed");
  EXPECT_EQ(Query("SELECT count(*) FROM backup WHERE tenant_id = $1 AND kind = 'pre_import' AND "
                  "status = 'ok'",
                  id),
            "1")
      << daemon_->Drain();
  EXPECT_EQ(daemon_->Signal(SIGTERM, std::chrono::seconds(20)), 0) << daemon_->Drain();
  EXPECT_TRUE(TenantDatabases(cfg_).DropDatabase(Context::Background(), id, slug));
}

// Killed while a pass stops a suspended tenant's unit. The pass recorded the
// stop before the unit began to stop, so the tenant, made active again
// before any pass of the new daemon comes to it (the test holds it until
// then), is started again by the new daemon and served through the edge
// with the data it had. With the rollout on and off.
class StandbyCrashTest : public CrashTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StandbyCrashTest, ASuspendKilledWhileItsUnitStopsLeavesTheTenantToRunAgain) {
  const testing::WalkEdge caddy(manager_->dir() + "/edge");
  Write(caddy.Ini() + "[reconcile]\nrollout_active_tenants = " + (GetParam() ? "true" : "false") +
            "\n",
        "", {{"VYR_WORKLOAD_STANDIN_STOP_DELAY_MS", "25000"}});
  ASSERT_FALSE(HasFailure());
  Start(kPackagedEdgeDaemon);
  ASSERT_FALSE(HasFailure());
  const std::string slug = "susp" + NewID().substr(30);
  const std::string id = CreateActive(slug);
  ASSERT_FALSE(HasFailure());
  const std::string host = "https://" + slug + ".vyr.test/standin/dump";
  auto served = [&] {
    auto page = caddy.Visit(host);
    return page && page->status == 200;
  };
  ASSERT_TRUE(Within(served, std::chrono::seconds(60))) << daemon_->Drain();
  const std::string tenant_dsn = TenantDatabases(cfg_).DescribeDatabase(id, slug).DirectDSN;
  {
    auto tenant = dbx::Conn::Connect(Context::Background(), tenant_dsn);
    ASSERT_TRUE(tenant) << tenant.error().Message();
    ASSERT_TRUE((*tenant)->ExecContext(Context::Background(), "CREATE TABLE kept (v text)"));
  }
  const std::string unit = testing::UnitPrefix() + "-tenant-a@" + slug + ".service";

  ASSERT_EQ(HttpRequest(api_, "POST", "/v1/tenants/" + id + "/suspend").status, 200);
  ASSERT_TRUE(Within([&] { return ActiveState(unit) == "deactivating"; }))
      << daemon_->Drain() << manager_->Log();
  daemon_->Signal(SIGKILL, std::chrono::seconds(5));
  auto held = Hold(id);
  Start(kPackagedEdgeDaemon);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(HttpRequest(api_, "POST", "/v1/tenants/" + id + "/reactivate").status, 200);
  held.Release();

  // The unit the killed daemon stopped still answers until its stop ends.
  auto runs = [&] { return TenantUnitRuns(slug); };
  EXPECT_TRUE(Within(
      [&] {
        return Query("SELECT actual_state FROM tenant_deployment WHERE tenant_id = $1", id) ==
                   "running" &&
               runs() && served();
      },
      std::chrono::seconds(120)))
      << Query("SELECT actual_state FROM tenant_deployment WHERE tenant_id = $1", id)
      << daemon_->Drain() << manager_->Log();
  auto tenant = dbx::Conn::Connect(Context::Background(), tenant_dsn);
  ASSERT_TRUE(tenant) << tenant.error().Message();
  auto kept = (*tenant)->QueryContext(Context::Background(),
                                      "SELECT count(*) FROM pg_tables WHERE tablename = 'kept'");
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->At(0).Text(0), "1");
  tenant->reset();
  EXPECT_EQ(daemon_->Signal(SIGTERM, std::chrono::seconds(20)), 0) << daemon_->Drain();
  EXPECT_TRUE(TenantDatabases(cfg_).DropDatabase(Context::Background(), id, slug));
}

// Killed between the record of a stop and the stop itself, while the edge
// cannot load: the pass had recorded the suspended tenant stopped and was
// waiting for the edge to refuse its sync. Its unit still runs, and the
// edge's stale route serves its content. The next daemon stops the unit
// although the edge still refuses every load: from then on the host answers
// the stale route's 502 and never the tenant's content, and once loads work
// it is a host the edge does not know. With the rollout on and off.
TEST_P(StandbyCrashTest, AStopKilledBeforeItsUnitStopsIsFinishedWhileTheEdgeCannotLoad) {
  const testing::WalkEdge caddy(manager_->dir() + "/edge");
  Write(caddy.Ini() + "[reconcile]\nrollout_active_tenants = " + (GetParam() ? "true" : "false") +
            "\n",
        "", {});
  ASSERT_FALSE(HasFailure());
  Start(kPackagedEdgeDaemon);
  ASSERT_FALSE(HasFailure());
  const std::string slug = "cut" + NewID().substr(30);
  const std::string id = CreateActive(slug);
  ASSERT_FALSE(HasFailure());
  auto content = [&] {
    auto page = caddy.Visit("https://" + slug + ".vyr.test/standin/dump");
    return page ? std::to_string(page->status) : page.error().Message();
  };
  ASSERT_TRUE(Within([&] { return content() == "200"; }, std::chrono::seconds(60)))
      << daemon_->Drain();
  auto runs = [&] { return TenantUnitRuns(slug); };
  auto deployment = [&](const char* column) {
    return Query(std::string("SELECT ") + column + " FROM tenant_deployment WHERE tenant_id = $1",
                 id);
  };

  // The first load the edge is asked for once the stop is recorded is the
  // stopping pass's own: the daemon dies while it waits for the answer.
  auto watch = dbx::Conn::Connect(Context::Background(), db_->DSN());
  ASSERT_TRUE(watch) << watch.error().Message();
  const pid_t pid = daemon_->Pid();
  std::atomic<bool> killed{false};
  std::optional<edge::testing::AdminOutage> outage;
  outage.emplace(caddy.dir + "/admin.sock", true, [&] {
    if (killed) return;
    auto rows = (*watch)->QueryContext(
        Context::Background(), "SELECT actual_state FROM tenant_deployment WHERE tenant_id = $1",
        dbx::Args(id));
    if (rows && rows->Size() == 1 && rows->At(0).Text(0) == "stopped") {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  });
  ASSERT_EQ(HttpRequest(api_, "POST", "/v1/tenants/" + id + "/suspend").status, 200);
  ASSERT_TRUE(Within([&] { return killed.load(); }, std::chrono::seconds(60))) << daemon_->Drain();
  daemon_->Signal(SIGKILL, std::chrono::seconds(5));
  EXPECT_EQ(deployment("actual_state"), "stopped");
  EXPECT_THAT(deployment("last_error"), HasSubstr("not confirmed"));
  EXPECT_TRUE(runs()) << "the unit was stopped before the daemon died";
  EXPECT_EQ(content(), "200") << "the stale route, to the unit that still runs";

  Start(kPackagedEdgeDaemon);
  EXPECT_TRUE(
      Within([&] { return !runs() && deployment("last_error").empty(); }, std::chrono::seconds(60)))
      << deployment("last_error") << daemon_->Drain() << manager_->Log();
  for (int look = 0; look < 6; look++) {
    EXPECT_EQ(content(), "502") << "the stale route, to nothing";
    EXPECT_EQ(deployment("actual_state"), "stopped");
    EXPECT_FALSE(runs());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GE(outage->Refused(), 2);
  outage.reset();
  watch->reset();
  EXPECT_TRUE(Within([&] { return content() == "404"; })) << daemon_->Drain();
  EXPECT_FALSE(runs());
  EXPECT_EQ(daemon_->Signal(SIGTERM, std::chrono::seconds(20)), 0) << daemon_->Drain();
}

INSTANTIATE_TEST_SUITE_P(Rollout, StandbyCrashTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "On" : "Off";
                         });

}  // namespace
}  // namespace steerd
