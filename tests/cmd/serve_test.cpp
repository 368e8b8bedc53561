#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "cmd/daemon.h"
#include "core/context.h"
#include "core/id.h"
#include "dbx/dsn.h"
#include "dbx/open.h"
#include "dbx/tx.h"
#include "dbx/value.h"
#include "support/api/raw_client.h"
#include "support/pg/test_database.h"

namespace steerd {
namespace {

using testing::Daemon;
using ::testing::HasSubstr;
using testing::HttpGet;
using ::testing::Not;

constexpr auto kStartTimeout = std::chrono::seconds(20);

// The text after a marker up to the next blank: the bound address of a
// listening line.
std::string AddressAfter(const std::string& line, const std::string& marker) {
  size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  std::string rest = line.substr(at + marker.size());
  return rest.substr(0, rest.find(' '));
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testpg::ServerDSN();
    ASSERT_TRUE(server) << server.error().Message();
    server_dsn_ = *server;
    // A database nobody has made yet; the daemon creates it.
    db_name_ = "steerd_serve_" + NewID().substr(24);
    // In URL form, as operators write it (the listening line shows its host,
    // port and database).
    control_dsn_ = testing::DatabaseURL(server_dsn_, db_name_);
    ASSERT_FALSE(control_dsn_.empty()) << "expected a URL: " << server_dsn_;
    std::string tmpl = ::testing::TempDir() + "steerd-serve-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    testing::DropDatabase(server_dsn_, db_name_);
    std::filesystem::remove_all(dir_);
  }

  std::string WriteConfig(const std::string& listen, const std::string& metrics_listen,
                          const std::string& auth = "mode = off\n") {
    std::string path = dir_ + "/steerd.ini";
    std::ofstream(path) << testing::DaemonIni(dir_, listen, metrics_listen, "[auth]\n" + auth);
    return path;
  }

  std::map<std::string, std::string> Env(const std::string& admin_dsn = "") {
    return {{"VYR_CONTROL_DB", control_dsn_},
            {"VYR_TENANT_PG_ADMIN_DSN", admin_dsn.empty() ? server_dsn_ : admin_dsn},
            {"VYR_TENANT_DB_SECRET", "serve-test-tenant-db-secret"},
            {"VYR_MCP_DATABASE_PASSWORD", "mcp-secret"},
            {"VYR_MCP_ENCRYPTION_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}};
  }

  // The stored values of the three bootstrap rows (sealed at rest).
  std::map<std::string, std::string> StoredSecrets() {
    std::map<std::string, std::string> out;
    auto pool = dbx::OpenUnmigrated(Context::Background(), control_dsn_, {1, 0, {}, {}});
    if (!pool) {
      ADD_FAILURE() << pool.error().Message();
      return out;
    }
    auto rows = (*pool)->QueryContext(Context::Background(),
                                      "SELECT key, value FROM control_setting ORDER BY key");
    EXPECT_TRUE(rows) << rows.error().Message();
    if (rows) {
      for (int i = 0; i < rows->Size(); i++) {
        out[std::string(rows->At(i).Text(0))] = std::string(rows->At(i).Text(1));
      }
    }
    (*pool)->Close();
    return out;
  }

  Status ExecOnControlDatabase(const std::string& sql) {
    auto pool = dbx::OpenUnmigrated(Context::Background(), control_dsn_, {1, 0, {}, {}});
    if (!pool) return Fail(pool.error());
    auto r = (*pool)->ExecContext(Context::Background(), sql);
    (*pool)->Close();
    if (!r) return Fail(r.error());
    return {};
  }

  // The state and queue of the oldest job of the kind once it reads
  // "completed <queue>", or what it read last after ten seconds.
  std::string WaitForCompletedJob(const std::string& kind, const std::string& queue) {
    auto pool = dbx::OpenUnmigrated(Context::Background(), control_dsn_, {1, 0, {}, {}});
    EXPECT_TRUE(pool) << pool.error().Message();
    if (!pool) return "";
    std::string seen;
    for (int i = 0; i < 100 && seen != "completed " + queue; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto row = (*pool)->QueryRowContext(
          Context::Background(),
          "SELECT coalesce(min(state::text || ' ' || queue), '') FROM job WHERE kind = $1",
          dbx::Args(kind));
      EXPECT_TRUE(row) << row.error().Message();
      if (!row) break;
      seen = std::string(row->Text(0));
    }
    (*pool)->Close();
    return seen;
  }

  // The environment of a daemon with a backup repository.
  std::map<std::string, std::string> BackupEnv() {
    auto env = Env();
    env["VYR_BACKUP_PASSWORD"] = "serve-test-backup-password";
    env["VYR_BACKUP_ENV_RESTIC_CACHE_DIR"] = dir_ + "/cache";
    return env;
  }

  // Runs the daemon until it ends on its own; its log.
  std::string RunToFailure(const std::string& config,
                           const std::map<std::string, std::string>& extra_env = {}) {
    auto env = Env();
    env.insert(extra_env.begin(), extra_env.end());
    Daemon d({"--config", config}, env);
    auto status = d.Wait(std::chrono::seconds(20));
    EXPECT_TRUE(status) << d.Log();
    EXPECT_EQ(status.value_or(-1), 1) << d.Log();
    return d.Log();
  }

  std::string server_dsn_;
  std::string control_dsn_;
  std::string db_name_;
  std::string dir_;
};

TEST_F(ServeTest, CreatesTheDatabaseServesAndStopsOnSigterm) {
  std::string config = WriteConfig("127.0.0.1:0", "127.0.0.1:0");
  std::map<std::string, std::string> first_secrets;
  for (int start = 0; start < 2; start++) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    Daemon d({"--config", config}, Env());
    auto api_line = d.WaitForLine("steerd listening on ", kStartTimeout);
    ASSERT_TRUE(api_line) << d.Log();
    EXPECT_THAT(*api_line, HasSubstr("(auth=off, db=127.0.0.1:"));
    EXPECT_THAT(*api_line, HasSubstr("/" + db_name_ + ")"));
    auto metrics_line = d.WaitForLine("steerd metrics listening on ", kStartTimeout);
    ASSERT_TRUE(metrics_line) << d.Log();
    std::string api = AddressAfter(*api_line, "steerd listening on ");
    std::string metrics = AddressAfter(*metrics_line, "steerd metrics listening on ");
    // The metrics listener is up before the API listener.
    EXPECT_LT(d.Log().find("steerd metrics listening on "), d.Log().find("steerd listening on "));
    if (start == 0) {
      EXPECT_THAT(d.Log(), HasSubstr(" created database " + db_name_ + " on default\n"));
    } else {
      EXPECT_THAT(d.Log(), Not(HasSubstr("created database")));
    }

    auto live = HttpGet(api, "/livez");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(HttpGet(api, "/readyz").status, 200);
    // Operations on the control database answer, the node records too; those
    // that need the node service say that nodes are off.
    auto tenants = HttpGet(api, "/v1/tenants");
    EXPECT_EQ(tenants.status, 200) << tenants.body;
    auto nodes = HttpGet(api, "/v1/nodes");
    EXPECT_EQ(nodes.status, 200);
    EXPECT_EQ(nodes.body, "{\"items\":[]}\n");
    auto access = HttpGet(api, "/v1/nodes/ssh-key");
    EXPECT_EQ(access.status, 501);
    EXPECT_THAT(access.body, HasSubstr("nodes.enabled is not set in steerd's configuration"));
    EXPECT_THAT(d.Log(), Not(HasSubstr("node management enabled")));

    auto scrape = HttpGet(metrics, "/metrics");
    EXPECT_EQ(scrape.status, 200);
    EXPECT_THAT(scrape.body, HasSubstr("process_resident_memory_bytes"));
    EXPECT_THAT(scrape.body, HasSubstr("\nvyr_"));
    std::string file = dir_ + "/scrape.txt";
    std::ofstream(file) << scrape.body;
    EXPECT_EQ(
        std::system(("promtool check metrics < " + file + " > " + file + ".out 2>&1").c_str()), 0)
        << std::ifstream(file + ".out").rdbuf();
    EXPECT_EQ(HttpGet(metrics, "/livez").status, 404);

    // SIGTERM the first time, SIGINT the second: both stop it in order.
    auto status = d.Signal(start == 0 ? SIGTERM : SIGINT, std::chrono::seconds(10));
    ASSERT_TRUE(status) << "still running 10 s after the signal\n" << d.Log();
    EXPECT_EQ(*status, 0) << d.Log();
    EXPECT_THAT(d.Log(), Not(HasSubstr("shutdown")));

    auto stored = StoredSecrets();
    EXPECT_EQ(stored.count("feedback.hmacSecret"), 1u);
    EXPECT_EQ(stored.count("control.hmacSecret"), 1u);
    // Outside mode "oidc" no session secret is made.
    EXPECT_EQ(stored.count("auth.sessionSecret"), 0u);
    for (const auto& [key, value] : stored) EXPECT_THAT(value, ::testing::StartsWith("enc:v1:"));
    if (start == 0) {
      first_secrets = stored;
    } else {
      EXPECT_EQ(stored, first_secrets);
    }
  }
}

// The user scope asks the user manager where unit state lives; a manager
// that is slow to answer, or not there at all, must not hold up serving.
TEST_F(ServeTest, ServesWhileTheUserManagerHasNotAnsweredYet) {
  // A stand-in manager that answers only once the test lets it.
  std::filesystem::create_directories(dir_ + "/bin");
  const std::string stub = dir_ + "/bin/systemd-run";
  std::ofstream(stub) << "#!/bin/sh\nfor a; do case $a in --property=StateDirectory=*) "
                         "n=${a#--property=StateDirectory=};; esac; done\n"
                         "touch '"
                      << dir_
                      << "/asked'\n"
                         "while [ ! -e '"
                      << dir_
                      << "/answer' ]; do sleep 0.05; done\n"
                         "mkdir -p '"
                      << dir_ << "/state/'\"$n\" && echo '" << dir_ << "/state/'\"$n\"\n";
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  auto env = Env();
  env["PATH"] = dir_ + "/bin:/usr/bin:/bin";  // before the daemon's own PATH
  Daemon d({"--config", WriteConfig("127.0.0.1:0", "127.0.0.1:0")}, env);
  auto api_line = d.WaitForLine("steerd listening on ", std::chrono::seconds(10));
  ASSERT_TRUE(api_line) << "not serving while the user manager has not answered\n" << d.Log();
  for (int i = 0; i < 200 && !std::filesystem::exists(dir_ + "/asked"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/asked")) << d.Log();
  EXPECT_EQ(HttpGet(AddressAfter(*api_line, "steerd listening on "), "/livez").status, 200);
  std::ofstream(dir_ + "/answer") << "";
  auto status = d.Signal(SIGTERM, std::chrono::seconds(10));
  ASSERT_TRUE(status) << d.Log();
  EXPECT_EQ(*status, 0) << d.Log();
  EXPECT_THAT(d.Log(), Not(HasSubstr("workload blob root")));
}

TEST_F(ServeTest, SignInEndpointsAnswerInEveryMode) {
  Daemon d({"--config", WriteConfig("127.0.0.1:0", "127.0.0.1:0")}, Env());
  auto api_line = d.WaitForLine("steerd listening on ", kStartTimeout);
  ASSERT_TRUE(api_line) << d.Log();
  std::string api = AddressAfter(*api_line, "steerd listening on ");
  auto me = HttpGet(api, "/v1/auth/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, "{\"email\":\"\",\"role\":\"admin\",\"username\":\"dev\"}\n");
  EXPECT_EQ(testing::HttpRequest(api, "POST", "/v1/auth/logout").status, 204);
  auto login = HttpGet(api, "/v1/auth/login");
  EXPECT_EQ(login.status, 502);
  EXPECT_THAT(login.body, HasSubstr("\"oidc_unavailable\""));
  EXPECT_EQ(d.Signal(SIGTERM, std::chrono::seconds(10)).value_or(-1), 0) << d.Log();
}

// Start-up waits for another process's migration lock; a stop signal then
// ends it at once instead of after the wait.
TEST_F(ServeTest, AStopSignalDuringStartUpEndsItPromptly) {
  auto admin = dbx::OpenUnmigrated(Context::Background(), server_dsn_, {1, 0, {}, {}});
  ASSERT_TRUE(admin) << admin.error().Message();
  ASSERT_TRUE((*admin)->ExecContext(Context::Background(),
                                    "CREATE DATABASE " + dbx::QuoteIdentifier(db_name_)));
  (*admin)->Close();
  auto holder = dbx::OpenUnmigrated(Context::Background(), control_dsn_, {1, 0, {}, {}});
  ASSERT_TRUE(holder) << holder.error().Message();
  // The migration lock's key ("steerdmg"), held by a connection of our own.
  auto lease = (*holder)->Acquire(Context::Background());
  ASSERT_TRUE(lease) << lease.error().Message();
  ASSERT_TRUE(
      lease->ExecContext(Context::Background(), "SELECT pg_advisory_lock(8319385898045435239)"));
  Daemon d({"--config", WriteConfig("127.0.0.1:0", "127.0.0.1:0")}, Env());
  // Only a wait in this test's own database is the daemon's: tests running
  // beside it on the same server wait on advisory locks of their own.
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    auto n = lease->QueryRowContext(
        Context::Background(),
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'advisory' AND pid <> "
        "pg_backend_pid() AND datname = current_database()");
    waiting = n && n->Text(0) != "0";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waiting) << d.Log();
  auto start = std::chrono::steady_clock::now();
  auto status = d.Signal(SIGTERM, std::chrono::seconds(10));
  ASSERT_TRUE(status) << "still running 10 s after the signal\n" << d.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(d.Log(), HasSubstr("stop signal during start-up"));
  lease->Discard();
  (*holder)->Close();
}

TEST_F(ServeTest, ListenFailuresEndStartUp) {
  Daemon first({"--config", WriteConfig("127.0.0.1:0", "127.0.0.1:0")}, Env());
  auto api_line = first.WaitForLine("steerd listening on ", kStartTimeout);
  ASSERT_TRUE(api_line) << first.Log();
  std::string api = AddressAfter(*api_line, "steerd listening on ");
  auto metrics_line = first.WaitForLine("steerd metrics listening on ", kStartTimeout);
  ASSERT_TRUE(metrics_line);
  std::string metrics = AddressAfter(*metrics_line, "steerd metrics listening on ");

  struct Case {
    std::string listen, metrics_listen, line;
  };
  for (const Case& c : {
           Case{api, "127.0.0.1:0", " listen: listen tcp " + api + ": Address already in use\n"},
           Case{"127.0.0.1:0", metrics,
                " metrics listen: listen tcp " + metrics + ": Address already in use\n"},
           Case{" , ", "127.0.0.1:0", " listen: no listen address configured\n"},
           Case{"127.0.0.1:0", ",", " metrics listen: no listen address configured\n"},
       }) {
    SCOPED_TRACE(c.line);
    Daemon second({"--config", WriteConfig(c.listen, c.metrics_listen)}, Env());
    auto status = second.Wait(std::chrono::seconds(20));
    ASSERT_TRUE(status) << second.Log();
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(second.Log(), HasSubstr(c.line));
  }
  // The first daemon never noticed.
  EXPECT_EQ(HttpGet(api, "/livez").status, 200);
  EXPECT_EQ(first.Signal(SIGTERM, std::chrono::seconds(10)), 0);
}

TEST_F(ServeTest, ARequestStillRunningAtTheDeadlineMakesTheExitStatusOne) {
  Daemon d({"--config", WriteConfig("127.0.0.1:0", "127.0.0.1:0")}, Env());
  auto api_line = d.WaitForLine("steerd listening on ", kStartTimeout);
  ASSERT_TRUE(api_line) << d.Log();
  // The table is locked only once the start-up reconcile pass has ended:
  // work of the pass caught by the lock kept the jobs running past the
  // deadline too, which the exit message then named beside the requests.
  ASSERT_TRUE(d.WaitForLine(" reconcile: auxiliary reconcile: ", kStartTimeout)) << d.Log();
  // A request waiting on a locked table keeps its handler running. (One
  // whose body never arrives holds no handler and is simply dropped.)
  auto locker = dbx::OpenUnmigrated(Context::Background(), control_dsn_, {1, 0, {}, {}});
  ASSERT_TRUE(locker) << locker.error().Message();
  auto tx = (*locker)->Begin(Context::Background());
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_TRUE(
      (*tx)->ExecContext(Context::Background(), "LOCK TABLE audit_log IN ACCESS EXCLUSIVE MODE"));
  testing::OpenConnection held(AddressAfter(*api_line, "steerd listening on "),
                               "GET /v1/audit HTTP/1.1\r\nHost: control.vyr.test\r\n\r\n");
  ASSERT_GE(held.fd(), 0);
  // Watched from a session of its own: inside the locking transaction
  // pg_stat_activity is one snapshot taken at its first read, which never
  // shows a backend the request opens (or a state it reaches) later.
  auto watcher = dbx::OpenUnmigrated(Context::Background(), control_dsn_, {1, 0, {}, {}});
  ASSERT_TRUE(watcher) << watcher.error().Message();
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    auto n = (*watcher)->QueryRowContext(
        Context::Background(),
        "SELECT count(*) FROM pg_stat_activity a JOIN pg_locks l ON l.pid = a.pid "
        "WHERE a.wait_event_type = 'Lock' AND NOT l.granted "
        "AND l.relation = 'audit_log'::regclass AND a.query LIKE '%name: ListAuditLog %'");
    waiting = n && n->Text(0) != "0";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waiting) << d.Log();
  auto status = d.Signal(SIGTERM, std::chrono::seconds(15));
  ASSERT_TRUE(status) << d.Log();
  EXPECT_EQ(*status, 1) << d.Log();
  EXPECT_THAT(d.Log(), HasSubstr(" shutdown: "));
  EXPECT_THAT(d.Log(),
              HasSubstr(" shutdown deadline passed with work still running: API requests\n"));
  EXPECT_THAT(d.Log(), Not(HasSubstr("metrics shutdown")));
  (void)(*tx)->Rollback(Context::Background());
  (*locker)->Close();
  (*watcher)->Close();
}

// A client without credentials that announces a body gets its answer
// before any of the body is read: the operation's own limit, or a refusal of
// its credentials, comes first, whatever the body's size. Nothing of the body is sent here, so an
// answer at all shows that the daemon did not wait for it.
TEST_F(ServeTest, AnnouncedBodiesPastAnOperationsLimitAreAnsweredBeforeTheyAreRead) {
  Daemon d({"--config", WriteConfig("127.0.0.1:0", "127.0.0.1:0")}, Env());
  auto api_line = d.WaitForLine("steerd listening on ", kStartTimeout);
  ASSERT_TRUE(api_line) << d.Log();
  std::string api = AddressAfter(*api_line, "steerd listening on ");
  const std::string announced = "Host: control.vyr.test\r\nContent-Length: 33554432\r\n";
  const std::string within = "Host: control.vyr.test\r\nContent-Length: 4096\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"a JSON body",
       "POST /v1/tenants HTTP/1.1\r\n" + announced + "Content-Type: application/json\r\n\r\n", 413},
      {"feedback with a forged token",
       "POST /v1/feedback/intake HTTP/1.1\r\n" + announced +
           "X-Vyr-Feedback-Token: forged\r\n"
           "Content-Type: multipart/form-data; boundary=b\r\n\r\n",
       401},
      {"an archive with a forged token",
       "POST /v1/self/backups/archive HTTP/1.1\r\n" + announced +
           "X-Vyr-Control-Token: forged\r\nContent-Type: application/zip\r\n\r\n",
       401},
      {"a body nothing reads", "POST /v1/reconcile HTTP/1.1\r\n" + announced + "\r\n", 202},
      // Within the limit, a forged credential is refused from the header.
      {"feedback within its limit with a forged token",
       "POST /v1/feedback/intake HTTP/1.1\r\n" + within +
           "X-Vyr-Feedback-Token: v1.forged.forged\r\n"
           "Content-Type: multipart/form-data; boundary=b\r\n\r\n",
       401},
      {"an archive within its limit with a forged token",
       "POST /v1/self/backups/archive HTTP/1.1\r\n" + within +
           "X-Vyr-Control-Token: v1.forged.forged\r\nContent-Type: application/zip\r\n\r\n",
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection conn(api);
    ASSERT_TRUE(conn.Send(c.head));
    testing::RawResponse r;
    ASSERT_TRUE(conn.ReadResponse(&r)) << d.Log();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("Connection"), "close");
  }
  EXPECT_EQ(d.Signal(SIGTERM, std::chrono::seconds(10)), 0) << d.Log();
}

TEST_F(ServeTest, TheApexTenantIsEnsuredAtStartUp) {
  Daemon d({"--config", WriteConfig("127.0.0.1:0", "127.0.0.1:0",
                                    "mode = off\n[deployment]\napex_tenant = acme\n"
                                    "apex_admin_email = ops@vyr.test\n")},
           Env());
  auto api_line = d.WaitForLine("steerd listening on ", kStartTimeout);
  ASSERT_TRUE(api_line) << d.Log();
  auto tenants = HttpGet(AddressAfter(*api_line, "steerd listening on "), "/v1/tenants");
  EXPECT_EQ(tenants.status, 200);
  EXPECT_THAT(tenants.body, HasSubstr("\"slug\":\"acme\""));
  EXPECT_THAT(d.Log(), Not(HasSubstr("apex tenant provisioning")));
  EXPECT_EQ(d.Signal(SIGTERM, std::chrono::seconds(10)), 0) << d.Log();
}

TEST_F(ServeTest, OidcModeStoresTheSessionSecretThenNamesWhatIsMissing) {
  // Validation lets a list of blanks and commas through; it names nobody.
  std::string log =
      RunToFailure(WriteConfig("127.0.0.1:0", "127.0.0.1:0",
                               "mode = oidc\n"
                               "issuer = https://login.vyr.test\n"
                               "client_id = steerd\n"
                               "redirect_url = https://control.vyr.test/v1/auth/callback\n"
                               "operator_allow = , \n"),
                   {{"STEERD_OIDC_SECRET", "oidc-secret"}, {"STEERD_SESSION_SECRET", "session"}});
  EXPECT_THAT(log, HasSubstr(" auth config: auth=oidc requires: --operator-allow\n"));
  EXPECT_THAT(log, Not(HasSubstr("listening")));
  // The session secret was stored before the check; the token secrets not yet.
  auto stored = StoredSecrets();
  EXPECT_EQ(stored.count("auth.sessionSecret"), 1u);
  EXPECT_EQ(stored.count("feedback.hmacSecret"), 0u);
}

TEST_F(ServeTest, AStoredTokenSecretOfTheWrongLengthStopsStartUp) {
  std::string config = WriteConfig("127.0.0.1:0", "127.0.0.1:0");
  {
    Daemon d({"--config", config}, Env());
    ASSERT_TRUE(d.WaitForLine("steerd listening on ", kStartTimeout)) << d.Log();
    ASSERT_EQ(d.Signal(SIGTERM, std::chrono::seconds(10)), 0);
  }
  // 16 bytes, stored without sealing (read unchanged).
  ASSERT_TRUE(
      ExecOnControlDatabase("UPDATE control_setting SET value = "
                            "'AAECAwQFBgcICQoLDA0ODw==' WHERE key = 'feedback.hmacSecret'"));
  std::string log = RunToFailure(config);
  EXPECT_THAT(log, HasSubstr(" feedback secret: stored feedback.hmacSecret is invalid\n"));
  // Refused, never replaced.
  EXPECT_EQ(StoredSecrets()["feedback.hmacSecret"], "AAECAwQFBgcICQoLDA0ODw==");
}

TEST_F(ServeTest, NodesEnabledLoadsTheNodeKeyOrRefusesToStart) {
  const std::string key = dir_ + "/node_key";
  const std::string tail = "mode = off\n[nodes]\nenabled = true\nkey_path = " + key + "\n";
  const std::string config = WriteConfig("127.0.0.1:0", "127.0.0.1:0", tail);

  std::string missing = RunToFailure(config);
  EXPECT_THAT(missing, HasSubstr(" node key: node key " + key +
                                 " does not exist; create it on "
                                 "the host with `ssh-keygen -t ed25519 -N \"\" -f " +
                                 key + "`"));
  EXPECT_THAT(missing, Not(HasSubstr("listening")));

  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -C ops -f " + key).c_str()), 0);
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  EXPECT_THAT(RunToFailure(config),
              HasSubstr(" node key: node key " + key + " must belong to the daemon's user (uid " +
                        std::to_string(::geteuid()) + ") and give group and others no access"));

  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  std::string pub;
  {
    std::ifstream in(key + ".pub");
    std::string type, b64;
    in >> type >> b64;
    pub = type + " " + b64;
  }
  Daemon d({"--config", config}, Env());
  auto api_line = d.WaitForLine("steerd listening on ", kStartTimeout);
  ASSERT_TRUE(api_line) << d.Log();
  EXPECT_THAT(d.Log(),
              HasSubstr(" node management enabled; steerd's node public key is " + pub + "\n"));
  auto access = HttpGet(AddressAfter(*api_line, "steerd listening on "), "/v1/nodes/ssh-key");
  EXPECT_EQ(access.status, 200) << access.body;
  EXPECT_EQ(access.body, "{\"publicKey\":\"" + pub + "\"}\n");
  // The fleet pass runs as soon as the job runtime starts, on its own queue.
  EXPECT_EQ(WaitForCompletedJob("node_apply", "nodes"), "completed nodes") << d.Log();
  EXPECT_EQ(d.Signal(SIGTERM, std::chrono::seconds(10)), 0) << d.Log();
}

TEST_F(ServeTest, MissingDatabaseIsCreatedOnlyOnTheControlServer) {
  // An administrative connection to another server (nothing listens there).
  auto elsewhere = dbx::WithDatabase(server_dsn_ + "&port=1", "postgres");
  ASSERT_TRUE(elsewhere);
  Daemon d({"--config", WriteConfig("127.0.0.1:0", "127.0.0.1:0")}, Env(*elsewhere));
  auto status = d.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status) << d.Log();
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(d.Log(), HasSubstr(" open control db: database " + db_name_ +
                                 " is missing and the administrative connection leads to another "
                                 "server (127.0.0.1:1, not 127.0.0.1:"));
  EXPECT_THAT(d.Log(), HasSubstr("\"" + db_name_ + "\" does not exist\n"));
  EXPECT_THAT(d.Log(), Not(HasSubstr("created database")));
}

TEST_F(ServeTest, WithARepositoryAndNodesDrillsAreWired) {
  const std::string key = dir_ + "/node_key";
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -C ops -f " + key).c_str()), 0);
  Daemon d({"--config",
            WriteConfig("127.0.0.1:0", "127.0.0.1:0",
                        "mode = off\n[nodes]\nenabled = true\nkey_path = " + key +
                            "\n[backup]\nrepository = " + dir_ + "/repo\nsecrets_dir = " + dir_ +
                            "\n[deployment]\ntenant_storage_root = " + dir_ + "/tenants\n")},
           BackupEnv());
  auto api_line = d.WaitForLine("steerd listening on ", kStartTimeout);
  ASSERT_TRUE(api_line) << d.Log();
  const std::string api = AddressAfter(*api_line, "steerd listening on ");
  // A runner answers: not "not configured", but why it cannot drill now.
  auto start = testing::HttpRequest(
      api, "POST", "/v1/tenants/00000000-0000-4000-8000-000000000009/restore-drills");
  EXPECT_EQ(start.status, 202) << start.body;
  EXPECT_THAT(start.body, HasSubstr("\"no active scratch host\""));
  // The drill sweep runs when the job runtime starts, on its own queue.
  EXPECT_EQ(WaitForCompletedJob("drill", "drill"), "completed drill") << d.Log();
  EXPECT_EQ(d.Signal(SIGTERM, std::chrono::seconds(10)), 0) << d.Log();
}

}  // namespace
}  // namespace steerd

namespace steerd {
namespace {

TEST_F(ServeTest, WithARepositoryTheSweepBacksTheControlPlaneUpAndTheApiStartsBackups) {
  const std::string secrets = dir_ + "/secrets";
  std::filesystem::create_directories(secrets);
  std::ofstream(secrets + "/node_key") << "key";
  Daemon d(
      {"--config", WriteConfig("127.0.0.1:0", "127.0.0.1:0",
                               "mode = off\n[backup]\nrepository = " + dir_ +
                                   "/repo\nsecrets_dir = " + secrets +
                                   "\n[deployment]\ntenant_storage_root = " + dir_ + "/tenants\n")},
      BackupEnv());
  auto api_line = d.WaitForLine("steerd listening on ", kStartTimeout);
  ASSERT_TRUE(api_line) << d.Log();
  const std::string api = AddressAfter(*api_line, "steerd listening on ");
  // The sweep runs when the job runtime starts: it creates the repository
  // and takes the control plane's own backup.
  ASSERT_TRUE(d.WaitForLine("backup: initialized restic repository", std::chrono::seconds(60)))
      << d.Log();
  bool stored = false;
  for (int i = 0; i < 600 && !stored; ++i) {
    stored = StoredSecrets().contains("backup.controlLastAt");
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(stored) << d.Log();
  // The API has a backup service: an unknown tenant is not found rather
  // than backups being unconfigured.
  auto start =
      testing::HttpRequest(api, "POST", "/v1/tenants/00000000-0000-4000-8000-000000000009/backups");
  EXPECT_EQ(start.status, 404) << start.body;
  EXPECT_THAT(d.Log(), Not(HasSubstr("serve-test-backup-password")));
  EXPECT_EQ(d.Signal(SIGTERM, std::chrono::seconds(10)), 0) << d.Log();
}

}  // namespace
}  // namespace steerd
