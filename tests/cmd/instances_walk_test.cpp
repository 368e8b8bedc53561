// A tenant's own backups and backup instances through the serving sequence
// in this process, with the real workload runner under a private systemd
// user manager, a real restic repository, the real tenant database manager,
// the daemon's own edge and the stand-in tenant daemon as every tenant's
// workload: the tenant backs itself up and downloads the archive restic
// holds, boots a view of the backup that the passes restore and serve under
// its label, boots an import trial, resets and promotes it into itself, and
// archives the view.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "backup/restic.h"
#include "cmd/edge_walk.h"
#include "cmd/runtime_walk.h"
#include "core/id.h"
#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "dbx/conn.h"
#include "httpclient/client.h"
#include "runtime/systemd/command.h"
#include "support/backup/fake_tenant.h"
#include "support/backup/standin_daemon.h"
#include "support/backup/zip_writer.h"
#include "support/reconcile/fakes.h"

namespace steerd {
namespace {

using testing::After;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::InProcessDaemon;
using testing::RuntimeWalkTest;
using testing::WriteFixture;
using Json = nlohmann::json;

constexpr char kResticPassword[] = "instances-walk-restic-password";
const std::string kLiveEmployees = R"({"items":[{"id":"e1"},{"id":"e2"}]})";
const std::string kImportedEmployees = R"({"items":[{"id":"e1"},{"id":"e2"},{"id":"e3"}]})";
const std::string kLedger = R"({"items":[{"seq":1,"table":"person"},{"seq":2,"table":"person"}]})";
// The ledger after an erasure the live tenant recorded once the backup was
// taken: what the copies must replay.
const std::string kLaterLedger =
    R"({"items":[{"seq":1,"table":"person"},{"seq":2,"table":"person"},{"seq":3,"table":"x"}]})";

class InstancesWalkTest : public RuntimeWalkTest {
 protected:
  void TearDown() override {
    ::unsetenv("VYR_BACKUP_PASSWORD");
    ::unsetenv("VYR_BACKUP_ENV_RESTIC_CACHE_DIR");
    RuntimeWalkTest::TearDown();
  }

  config::File ConfigureBackups(const std::string& edge) {
    const std::string dir = manager_->dir();
    std::filesystem::create_directories(dir + "/secrets");
    std::ofstream(dir + "/secrets/node_key") << "key";
    return Configure("[backup]\nrepository = " + dir + "/repo\nsecrets_dir = " + dir +
                         "/secrets\n[snapshot]\nttl = 2h\n" + edge,
                     "tenant_storage_root = " + dir + "/tenants\n",
                     {{"VYR_BACKUP_PASSWORD", kResticPassword},
                      {"VYR_BACKUP_ENV_RESTIC_CACHE_DIR", dir + "/restic-cache"}});
  }

  // The tenant created and active (its id), the daemon's API, and the
  // walk's own connection to the daemon's database.
  std::string WalkTenant(const std::string& slug) {
    const std::string id = ActiveTenant(slug);
    api_ = After(log_.Text(), "steerd listening on ");
    auto conn = dbx::Conn::Connect(Context::Background(), db_->DSN());
    EXPECT_TRUE(conn) << conn.error().Message();
    if (conn) conn_ = std::move(*conn);
    return id;
  }

  // One self-service call with the tenant's control token.
  struct Answer {
    int status = 0;
    Json json;
    std::string body;
  };
  Answer Self(const std::string& method, const std::string& path) {
    httpclient::Request r{method, "http://" + api_ + path, {}, ""};
    r.headers.Add("X-Vyr-Control-Token", control_token_);
    r.headers.Add("X-Vyr-Actor", "Walker");
    auto resp = http_.Do(Context::Background(), r);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    return {resp->status, Json::parse(resp->body, nullptr, false), resp->body};
  }

  // The instance as the tenant lists it; null when it is not listed.
  Json Instance(const std::string& id) {
    auto list = Self("GET", "/v1/self/snapshot-instances");
    if (list.status != 200) return nullptr;
    for (const auto& i : list.json["items"]) {
      if (i["id"] == id) return i;
    }
    return nullptr;
  }

  // Ready, and its archive handed over: a copy turns ready a step before
  // the pass gives it its data.
  bool Ready(const std::string& id) {
    return Eventually(
        [&] {
          Json i = Instance(id);
          return i.is_object() && i["state"] == "ready" &&
                 Query(
                     "SELECT count(*) FROM snapshot_instance WHERE tenant_id = $1 AND "
                     "restored_at IS NOT NULL",
                     id) == "1";
        },
        std::chrono::seconds(120));
  }

  std::string Query(const std::string& sql, const std::string& arg) {
    auto rows = conn_->QueryContext(Context::Background(), sql, dbx::Args(arg));
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows || rows->Size() == 0) return "";
    return std::string(rows->At(0).Text(0));
  }

  // The unit and endpoint of the tenant's active revision, once there is
  // one: behind the edge a revision turns active once its route is served.
  std::pair<std::string, std::string> Active(const std::string& tenant) {
    std::pair<std::string, std::string> active;
    Eventually([&] { return !(active = ActiveNow(tenant)).second.empty(); });
    return active;
  }
  std::pair<std::string, std::string> ActiveNow(const std::string& tenant) {
    auto rows = conn_->QueryContext(
        Context::Background(),
        "SELECT r.container_name, r.endpoint FROM managed_workload w JOIN workload_revision r "
        "ON r.id = w.active_revision_id WHERE w.tenant_id = $1",
        dbx::Args(tenant));
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows || rows->Size() != 1 || rows->At(0).IsNull(0)) return {};
    return {std::string(rows->At(0).Text(0)), std::string(rows->At(0).Text(1))};
  }

  // The body of a GET; empty when the workload does not answer (a pass may
  // be replacing it).
  std::string Get(const std::string& endpoint, const std::string& path) {
    auto r = http_.Do(Context::Background(), {.url = "http://" + endpoint + path});
    return r ? r->body : "";
  }

  // What the runner gave the tenant's workload: its environment.
  std::string Env(const std::string& endpoint, const std::string& name) {
    auto dump = Json::parse(Get(endpoint, "/standin/dump"), nullptr, false);
    if (!dump.is_object()) return "";
    for (const auto& e : dump["env"]) {
      const std::string entry = e;
      if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    }
    return "";
  }

  // The stand-in's data directory of the workload at the endpoint.
  std::string DataDir(const std::string& endpoint) {
    return Env(endpoint, "STATE_DIRECTORY") + "/standin";
  }

  std::string UnitState(const std::string& unit) {
    runtime::systemd::ExecCommander exec;
    auto r = exec.Run(Context::Background(),
                      runtime::systemd::SystemdCommand("user", "systemctl", {"is-active", unit}));
    return r ? *r : r.error().Message();
  }

  std::string Restic(const std::vector<std::string>& args) {
    runtime::systemd::ExecCommander exec;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "RESTIC_REPOSITORY=" + manager_->dir() + "/repo",
                                    "RESTIC_PASSWORD=" + std::string(kResticPassword),
                                    "RESTIC_CACHE_DIR=" + manager_->dir() + "/restic-cache"};
    std::string bytes;
    // The daemon's retention may hold the repository for a moment after a
    // backup; the walk's own reads wait for it as the daemon's do.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      bytes.clear();
      auto out = exec.Run(Context::Background(), {"restic", args, env, [&](std::string_view chunk) {
                                                    bytes.append(chunk);
                                                    return Status{};
                                                  }});
      if (!out && backup::IsRepositoryLocked(out.error()) &&
          std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      EXPECT_TRUE(out) << out.error().Message();
      return bytes;
    }
  }

  std::string api_, control_token_;
  std::unique_ptr<dbx::Conn> conn_;
  httpclient::Client http_;
};

TEST_F(InstancesWalkTest, ATenantBootsItsBackupsAndPromotesAnImportTrialIntoItself) {
  const testing::WalkEdge caddy(manager_->dir() + "/edge");
  config::File cfg = ConfigureBackups(caddy.Ini());
  ASSERT_FALSE(HasFailure());
  cmd::Collaborators given;
  given.edge_admin = cmd::testing::Instead(caddy.Admin());
  given.mcp_database = cmd::testing::Instead(std::make_shared<testing::FakeMCPDatabase>());
  const std::string slug = "inst" + NewID().substr(30);
  InProcessDaemon daemon(cfg, given);
  const std::string id = WalkTenant(slug);
  ASSERT_FALSE(HasFailure());
  tenantdb::Manager tenant_dbs = TenantDatabases(cfg);
  auto tenant_db =
      dbx::Conn::Connect(Context::Background(), tenant_dbs.DescribeDatabase(id, slug).DirectDSN);
  ASSERT_TRUE(tenant_db) << tenant_db.error().Message();

  // The live tenant's data, its erasures and its own import record.
  std::string live = Active(id).second;
  ASSERT_FALSE(live.empty());
  control_token_ = Env(live, "VYR_CONTROL_TOKEN");
  ASSERT_FALSE(control_token_.empty()) << Get(live, "/standin/dump");
  WriteFixture(DataDir(live), "/v1/employees", kLiveEmployees);
  WriteFixture(DataDir(live), "/erasures", kLedger);
  ASSERT_TRUE((*tenant_db)
                  ->ExecContext(Context::Background(),
                                "INSERT INTO import_session VALUES ('own', 'own import', 1)"));

  // The tenant lists its backups, starts one and downloads its archive:
  // the bytes restic holds, with the digest recorded on the row. The sweep
  // first creates the repository and takes the new tenant's scheduled backup,
  // which is then out of the way of the steps below.
  ASSERT_TRUE(Eventually(
      [&] {
        return Query(
                   "SELECT count(*) FROM backup WHERE tenant_id = $1 AND kind = 'scheduled' "
                   "AND status = 'ok'",
                   id) != "0";
      },
      std::chrono::seconds(180)))
      << log_.Text();
  auto listed = Self("GET", "/v1/self/backups");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The sweep's row turns ok before its retention runs, which still holds
  // the backup lock a manual backup only tries.
  Answer started;
  Eventually([&] { return (started = Self("POST", "/v1/self/backups")).status != 409; });
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string backup = started.json["id"];
  Json taken;
  ASSERT_TRUE(Eventually(
      [&] {
        const Json items = Self("GET", "/v1/self/backups").json["items"];
        for (const auto& b : items) {
          if (b["id"] == backup) taken = b;
        }
        return taken.is_object() && taken["status"] != "running";
      },
      std::chrono::seconds(120)))
      << log_.Text();
  ASSERT_EQ(taken["status"], "ok") << taken.dump();
  EXPECT_EQ(taken["bootable"], true);
  auto archive = Self("GET", "/v1/self/backups/" + backup + "/archive");
  ASSERT_EQ(archive.status, 200);
  const std::string ref = Query("SELECT snapshot_ref FROM backup WHERE id = $1", backup);
  EXPECT_EQ(archive.body,
            Restic({"dump", ref, manager_->dir() + "/tenants/.spool/" + slug + "/backup.zip"}));
  EXPECT_EQ(crypto::HexEncode(crypto::Sha256(archive.body)),
            Query("SELECT digest FROM backup WHERE id = $1", backup));

  // A view of the backup: restored by the passes, routed under its label in
  // the copies' domain, its stand-in holding the backup's data with the
  // source's current erasures replayed.
  WriteFixture(DataDir(live), "/erasures", kLaterLedger);
  auto view = Self("POST", "/v1/self/backups/" + backup + "/snapshot-instance");
  ASSERT_EQ(view.status, 201) << view.body;
  const std::string view_id = view.json["id"];
  const std::string view_host = view.json["host"];
  const std::string label = view_host.substr(0, view_host.find('.'));
  EXPECT_EQ(view_host, label + ".bak.vyr.test");
  EXPECT_TRUE(label.starts_with(slug + "-")) << label;
  ASSERT_TRUE(Ready(view_id)) << Instance(view_id).dump() << log_.Text() << manager_->Log();
  const auto [view_unit, view_endpoint] = Active(view_id);
  EXPECT_THAT(view_unit, ::testing::StartsWith(testing::UnitPrefix() + "-tenant-"));
  EXPECT_EQ(UnitState(view_unit), "active\n");
  EXPECT_EQ(Query("SELECT upstream_target FROM tenant_route WHERE host = $1", view_host),
            view_endpoint);
  EXPECT_EQ(Get(view_endpoint, "/v1/employees"), kLiveEmployees);
  auto visited = caddy.Visit("https://" + view_host + "/v1/employees");
  ASSERT_TRUE(visited) << visited.error().Message();
  EXPECT_EQ(visited->status, 200);
  EXPECT_EQ(visited->body, kLiveEmployees);
  auto shown = Json::parse(Get(view_endpoint, "/standin/admin"));
  EXPECT_EQ(shown["ledger"], kLedger);
  EXPECT_EQ(shown["replays"], Json({kLaterLedger}));

  // An import trial, written to by its import, reset to the backup, written
  // to again and promoted: the live tenant then holds the trial's data, the
  // erasures the trial replayed and still its own import record.
  auto trial = Self("POST", "/v1/self/backups/" + backup + "/snapshot-instance?purpose=import");
  ASSERT_EQ(trial.status, 201) << trial.body;
  const std::string trial_id = trial.json["id"];
  EXPECT_FALSE(trial.json.value("token", "").empty()) << trial.body;
  ASSERT_TRUE(Ready(trial_id)) << Instance(trial_id).dump() << log_.Text();
  WriteFixture(DataDir(Active(trial_id).second), "/v1/employees", kImportedEmployees);
  auto reset = Self("POST", "/v1/self/snapshot-instances/" + trial_id + "/reset");
  ASSERT_EQ(reset.status, 202) << reset.body;
  EXPECT_EQ(reset.json["state"], "starting");
  ASSERT_TRUE(Ready(trial_id)) << Instance(trial_id).dump() << log_.Text();
  const auto [trial_unit, trial_endpoint] = Active(trial_id);
  EXPECT_EQ(Get(trial_endpoint, "/v1/employees"), kLiveEmployees);
  WriteFixture(DataDir(trial_endpoint), "/v1/employees", kImportedEmployees);

  auto promote = Self("POST", "/v1/self/snapshot-instances/" + trial_id + "/promote");
  ASSERT_EQ(promote.status, 202) << promote.body;
  ASSERT_TRUE(Eventually(
      [&] {
        auto [unit, endpoint] = ActiveNow(id);
        return Query("SELECT state FROM tenant WHERE id = $1", id) == "active" &&
               Query("SELECT count(*) FROM snapshot_instance WHERE tenant_id = $1", trial_id) ==
                   "0" &&
               !endpoint.empty() && Get(endpoint, "/v1/employees") == kImportedEmployees;
      },
      std::chrono::seconds(180)))
      << log_.Text() << manager_->Log();
  live = Active(id).second;
  EXPECT_EQ(Json::parse(Get(live, "/standin/admin"))["replays"], Json({kLaterLedger}));
  // The promote gave the tenant a new database.
  tenant_db =
      dbx::Conn::Connect(Context::Background(), tenant_dbs.DescribeDatabase(id, slug).DirectDSN);
  ASSERT_TRUE(tenant_db) << tenant_db.error().Message();
  auto own = (*tenant_db)->QueryContext(Context::Background(), "SELECT id FROM import_session");
  ASSERT_TRUE(own) << own.error().Message();
  ASSERT_EQ(own->Size(), 1u);
  EXPECT_EQ(own->At(0).Text(0), "own");

  // The archived view is torn down, its unit, its rows and its storage, as
  // is the retired trial.
  const std::string view_storage = DataDir(view_endpoint);
  const std::string view_unit_name = view_unit, trial_unit_name = trial_unit;
  ASSERT_EQ(Self("DELETE", "/v1/self/snapshot-instances/" + view_id).status, 204);
  EXPECT_TRUE(Eventually(
      [&] {
        return Query("SELECT count(*) FROM tenant WHERE id = $1", view_id) == "0" &&
               UnitState(view_unit_name) != "active\n" && !std::filesystem::exists(view_storage) &&
               UnitState(trial_unit_name) != "active\n";
      },
      std::chrono::seconds(120)))
      << log_.Text();
  EXPECT_EQ(Query("SELECT count(*) FROM tenant_route WHERE host = $1", view_host), "0");
  EXPECT_TRUE(Instance(view_id).is_null());

  // Every change the tenant asked for is audited in its name and the
  // person it asserted.
  auto audited = conn_->QueryContext(Context::Background(),
                                     "SELECT action FROM audit_log WHERE actor = $1 ORDER BY id",
                                     dbx::Args("tenant:" + slug + " asserts:Walker"));
  ASSERT_TRUE(audited) << audited.error().Message();
  std::vector<std::string> actions;
  for (int i = 0; i < audited->Size(); ++i) actions.emplace_back(audited->At(i).Text(0));
  EXPECT_EQ(actions,
            (std::vector<std::string>{"backup.create", "snapshot.create", "snapshot.create",
                                      "snapshot.reset", "snapshot.promote", "snapshot.archive"}));
  EXPECT_EQ(daemon.Stop(), 0) << log_.Text();
  EXPECT_TRUE(tenant_dbs.DropDatabase(Context::Background(), id, slug));
}

// A tenant suspended, then archived, through the API: once a pass has
// stopped its unit, its loopback port is free, and a process of the test's
// own takes it (accepting the tenant's token and serving an archive). Neither
// the operator's backup nor the tenant's own is taken from it: each is
// refused at once saying why, that process is asked nothing, and no backup
// row is made. While the tenant ran, its manual backup worked.
TEST_F(InstancesWalkTest, ATenantThatDoesNotRunIsNotBackedUpFromWhatTookItsPort) {
  config::File cfg = ConfigureBackups("");
  ASSERT_FALSE(HasFailure());
  auto edge = std::make_shared<reconcile::testing::FakeEdgeSyncer>(
      std::make_shared<reconcile::testing::CallLog>());
  cmd::Collaborators given{.edge = cmd::testing::Instead(edge)};
  given.mcp_database = cmd::testing::Instead(std::make_shared<testing::FakeMCPDatabase>());
  const std::string slug = "halt" + NewID().substr(30);
  InProcessDaemon daemon(cfg, given);
  const std::string id = WalkTenant(slug);
  ASSERT_FALSE(HasFailure());
  tenantdb::Manager tenant_dbs = TenantDatabases(cfg);
  const auto [unit, endpoint] = Active(id);
  ASSERT_FALSE(endpoint.empty());
  control_token_ = Env(endpoint, "VYR_CONTROL_TOKEN");
  ASSERT_FALSE(control_token_.empty()) << Get(endpoint, "/standin/dump");
  const auto operators = [&](const std::string& method, const std::string& path) {
    auto a = testing::HttpRequest(api_, method, path);
    return Answer{a.status, Json::parse(a.body, nullptr, false), a.body};
  };
  const auto rows = [&] { return Query("SELECT count(*) FROM backup WHERE tenant_id = $1", id); };

  // Running, it is backed up on request (once the sweep's first backup of
  // it is out of the way).
  ASSERT_TRUE(Eventually(
      [&] {
        return Query("SELECT count(*) FROM backup WHERE tenant_id = $1 AND status = 'ok'", id) !=
               "0";
      },
      std::chrono::seconds(180)))
      << log_.Text();
  Answer started;
  Eventually([&] {
    return (started = operators("POST", "/v1/tenants/" + id + "/backups")).status != 409;
  });
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string manual = started.json["id"];
  ASSERT_TRUE(Eventually(
      [&] { return Query("SELECT status FROM backup WHERE id = $1", manual) != "running"; },
      std::chrono::seconds(120)));
  ASSERT_EQ(Query("SELECT status FROM backup WHERE id = $1", manual), "ok");

  const std::string archive = manager_->dir() + "/other.zip";
  backuptest::WriteTenantArchive(archive, 16 * 1024);
  std::unique_ptr<backuptest::FakeTenant> taker;
  for (const std::string state : {"suspended", "archived"}) {
    SCOPED_TRACE(state);
    const std::string move = state == "suspended" ? "/suspend" : "/archive";
    ASSERT_EQ(operators("POST", "/v1/tenants/" + id + move).status, 200);
    if (!taker) {
      // Stopped by a pass: its stop recorded and confirmed, its unit gone.
      ASSERT_TRUE(Eventually(
          [&] {
            return Query(
                       "SELECT actual_state || coalesce(last_error, '') FROM tenant_deployment "
                       "WHERE tenant_id = $1",
                       id) == "stopped" &&
                   UnitState(unit) != "active\n";
          },
          std::chrono::seconds(60)))
          << log_.Text();
      taker = std::make_unique<backuptest::FakeTenant>(tenant_dbs.AccessSigningKey(id), endpoint);
      taker->ServeArchive(archive);
    }
    const std::string before = rows();
    const std::string why = "nothing running to back up: tenant " + slug + " is " + state +
                            ", so its workloads are stopped";
    for (const Answer& refused :
         {operators("POST", "/v1/tenants/" + id + "/backups"), Self("POST", "/v1/self/backups")}) {
      EXPECT_EQ(refused.status, 409) << refused.body;
      EXPECT_EQ(refused.json.value("code", ""), "tenant_not_running") << refused.body;
      EXPECT_EQ(refused.json.value("detail", ""), why) << refused.body;
    }
    EXPECT_EQ(rows(), before);
  }
  EXPECT_EQ(taker->requests(), 0);
  EXPECT_EQ(daemon.Stop(), 0) << log_.Text();
  EXPECT_TRUE(tenant_dbs.DropDatabase(Context::Background(), id, slug));
}

}  // namespace
}  // namespace steerd
