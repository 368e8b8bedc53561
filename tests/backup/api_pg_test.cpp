// An operator backs a running tenant up through the API, lists it and sees it
// in the overview: the real front door with operator sessions, the backup
// service on a real restic repository, and the stand-in tenant daemon.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "api/front_door.h"
#include "auth/middleware.h"
#include "auth/signed.h"
#include "backup/instances/service.h"
#include "backup/service.h"
#include "cmd/steerd/hooks.h"
#include "core/id.h"
#include "core/log.h"
#include "handlers/server.h"
#include "http/server.h"
#include "httpclient/client.h"
#include "support/backup/fake_tenant.h"
#include "support/backup/lock_holder.h"
#include "support/backup/tenant_rows.h"
#include "support/backup/zip_writer.h"
#include "support/net/free_port.h"
#include "support/tenant/pg_fixture.h"
#include "support/tenant/rows.h"
#include "token/controltoken.h"

namespace steerd::backup {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using runtime::systemd::ExecCommander;

constexpr std::string_view kSessionKey = "backup api test session key 32 b";
constexpr std::string_view kControlKey = "backup api test control key 32 b";

class BackupApiTest : public testrows::TenantTablesTest {
 protected:
  void SetUp() override {
    TenantTablesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pool_->ExecContext(ctx_, "DELETE FROM audit_log"));
    dir_ = fs::temp_directory_path() / ("steerd-backup-api-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    q_ = std::make_unique<db::Queries>(*pool_);
  }
  void TearDown() override {
    StopServing();
    service_.reset();
    fs::remove_all(dir_);
  }

  void StopServing() {
    if (front_) (void)front_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    front_.reset();
    server_.reset();
  }

  // Serves the operations with the given backup service (none: unconfigured),
  // wired as the daemon wires it; `adjust` adds to the hooks and settings.
  // With workers, that many handlers run at once.
  void Serve(std::shared_ptr<Service> service,
             const std::function<void(handlers::Hooks&, handlers::Settings&)>& adjust = nullptr,
             int workers = 0) {
    service_ = service;
    handlers::Hooks hooks;
    cmd::UseBackups(hooks, cmd::BackupParts{.service = service});
    hooks.ControlSecret = std::string(kControlKey);
    hooks.Snapshots =
        std::make_shared<instances::Service>(pool_, *q_, instances::Service::Settings{});
    handlers::Settings settings;
    if (adjust) adjust(hooks, settings);
    server_ = std::make_unique<handlers::Server>(pool_, *q_, settings, hooks);
    auto auth = std::make_shared<const auth::Authenticator>(
        auth::AuthSettings{"oidc", std::string(kSessionKey), nullptr});
    api::FrontDoorOptions door;
    door.middlewares = {auth::AuthMiddleware(auth)};
    // Bodies read as the daemon reads them: a pushed archive streams to the
    // spool as it arrives.
    http::ServerOptions serving;
    serving.body_plan = api::FrontDoorBodyPlan;
    serving.workers = workers;
    front_ = std::make_unique<http::Server>(api::FrontDoor(*server_, std::move(door)), serving);
    ASSERT_TRUE(front_->Listen("127.0.0.1:0"));
    front_->Start();
    base_ = "http://" + front_->Addresses().at(0);
  }

  // With a commander of its own, restic's lock waits are the service's own
  // retries, whatever restic is installed, so that the commander sees them.
  // With a repository given, the service uses that one as it is.
  std::shared_ptr<Service> NewService(
      std::chrono::milliseconds request_lock_wait = Settings{}.request_lock_wait,
      std::shared_ptr<runtime::systemd::Commander> commander = nullptr,
      const std::string& repository = "") {
    Settings s;
    s.request_lock_wait = request_lock_wait;
    if (commander) {
      s.retry_lock = false;
    } else {
      commander = std::make_shared<ExecCommander>();
    }
    s.repository = repository.empty() ? (dir_ / "repo").string() : repository;
    s.password = "api-test-password";
    s.env = {"RESTIC_CACHE_DIR=" + (dir_ / "cache").string()};
    s.storage_root = (dir_ / "tenants").string();
    auto svc = std::make_shared<Service>(*q_, std::move(commander),
                                         std::make_shared<backuptest::FixedKey>(), s);
    if (repository.empty()) {
      EXPECT_TRUE(svc->restic().EnsureRepository(ctx_));
    }
    return svc;
  }

  struct Answer {
    int status = 0;
    Json body;
    std::string retry_after;
  };
  Answer Call(const std::string& method, const std::string& path, std::string_view role) {
    return Call(ctx_, method, path, role);
  }
  Answer Call(const Context& within, const std::string& method, const std::string& path,
              std::string_view role) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto token = auth::SignSession(
        auth::SessionClaims{"olga", "olga@example.test", std::string(role), now + 3600, "cli"},
        kSessionKey);
    httpclient::Request r{.method = method, .url = base_ + path};
    r.headers.Add("Authorization", "Bearer " + token);
    // Bounded by the context alone.
    auto resp = httpclient::Client({.timeout = std::chrono::milliseconds(0)}).Do(within, r);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    return {resp->status, Json::parse(resp->body, nullptr, false),
            std::string(resp->headers.Get("Retry-After"))};
  }

  fs::path dir_;
  std::unique_ptr<db::Queries> q_;
  std::shared_ptr<Service> service_;
  std::unique_ptr<handlers::Server> server_;
  std::unique_ptr<http::Server> front_;
  std::string base_;
};

TEST_F(BackupApiTest, AnOperatorBacksATenantUpListsItAndSeesItInTheOverview) {
  const std::string archive = (dir_ / "a.zip").string();
  backuptest::WriteTenantArchive(archive, 32 * 1024);
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive);
  std::string id = backuptest::RunningTenant(*pool_, "acme", daemon.endpoint());
  std::string idle = backuptest::RunningTenant(*pool_, "idle", daemon.endpoint());
  Serve(NewService());

  EXPECT_EQ(Call("POST", "/v1/tenants/" + id + "/backups", "viewer").status, 403);
  auto started = Call("POST", "/v1/tenants/" + id + "/backups", "operator");
  ASSERT_EQ(started.status, 202) << started.body.dump();
  EXPECT_EQ(started.body["status"], "running");
  EXPECT_EQ(started.body["kind"], "manual");
  EXPECT_EQ(started.body["tenantId"], id);
  const std::string backup_id = started.body["id"];
  service_->WaitManual();

  auto list = Call("GET", "/v1/tenants/" + id + "/backups?limit=0&offset=-3", "operator");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["items"].size(), 1u);
  const Json& b = list.body["items"][0];
  EXPECT_EQ(b["id"], backup_id);
  EXPECT_EQ(b["status"], "ok");
  EXPECT_FALSE(b["snapshotRef"].get<std::string>().empty());
  EXPECT_GT(b["sizeBytes"].get<int64_t>(), 32 * 1024);
  EXPECT_FALSE(b["finishedAt"].is_null());
  EXPECT_TRUE(b["restoreTestedAt"].is_null());
  EXPECT_FALSE(b.contains("digest"));
  EXPECT_EQ(Call("GET", "/v1/tenants/" + idle + "/backups", "operator").body,
            Json::parse(R"({"items":[]})"));

  // The overview's latest backup is the same record as the listing's, the
  // row's own creation and restore test included.
  ASSERT_TRUE(pool_->ExecContext(
      ctx_,
      "UPDATE backup SET created_at = started_at + 7, restore_tested_at = 1772409570000 "
      "WHERE id = $1",
      dbx::Args(backup_id)));
  const Json relisted = Call("GET", "/v1/tenants/" + id + "/backups", "operator").body["items"][0];
  EXPECT_NE(relisted["createdAt"], relisted["startedAt"]);
  EXPECT_FALSE(relisted["restoreTestedAt"].is_null());

  auto overview = Call("GET", "/v1/backups", "operator");
  ASSERT_EQ(overview.status, 200);
  EXPECT_EQ(overview.body["drillsEnabled"], false);
  EXPECT_TRUE(overview.body["drillHour"].is_null());
  ASSERT_EQ(overview.body["items"].size(), 2u);
  const Json& item = overview.body["items"][0];
  EXPECT_EQ(item["slug"], "acme");
  EXPECT_EQ(item["policy"], "daily");
  EXPECT_EQ(item["lastOkAt"], b["finishedAt"]);
  EXPECT_EQ(item["lastBackup"]["id"], backup_id);
  EXPECT_EQ(item["lastBackup"], relisted);
  EXPECT_EQ(item["restoreTestedAt"], relisted["restoreTestedAt"]);
  EXPECT_FALSE(item.contains("lastDrill"));
  EXPECT_EQ(item["deploymentStopped"], false);
  const Json& none = overview.body["items"][1];
  EXPECT_FALSE(none.contains("lastBackup"));
  EXPECT_TRUE(none["lastOkAt"].is_null());
  // An active tenant whose deployment a pass recorded stopped is listed so:
  // a backup of it is refused, and the console offers none.
  ASSERT_TRUE(pool_->ExecContext(
      ctx_, "UPDATE tenant_deployment SET actual_state = 'stopped' WHERE tenant_id = $1",
      dbx::Args(idle)));
  overview = Call("GET", "/v1/backups", "operator");
  ASSERT_EQ(overview.status, 200);
  EXPECT_EQ(overview.body["items"][0]["deploymentStopped"], false);
  EXPECT_EQ(overview.body["items"][1]["slug"], "idle");
  EXPECT_EQ(overview.body["items"][1]["deploymentStopped"], true);
  auto refused = Call("POST", "/v1/tenants/" + idle + "/backups", "operator");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body.value("code", ""), "tenant_not_running");

  // An unknown tenant is the caller's mistake.
  auto unknown =
      Call("POST", "/v1/tenants/00000000-0000-4000-8000-000000000001/backups", "operator");
  EXPECT_EQ(unknown.status, 404) << unknown.body.dump();

  // The audit row of the started backup.
  auto audit = pool_->QueryRowContext(
      ctx_, "SELECT count(1) FROM audit_log WHERE action = 'backup.create' AND target_id = $1",
      dbx::Args(id));
  ASSERT_TRUE(audit);
  EXPECT_EQ(std::string(audit->Text(0)), "1");
}

// What a tenant instance does with its control token.
struct SelfAnswer {
  int status = 0;
  std::string body;
  std::string retry_after;
};
SelfAnswer SelfCall(const Context& ctx, const std::string& base, const std::string& method,
                    const std::string& path, const std::string& tenant_id, std::string body = "") {
  httpclient::Request r{.method = method, .url = base + path};
  r.headers.Add("X-Vyr-Control-Token", token::control::Token(kControlKey, tenant_id));
  if (!body.empty()) {
    r.headers.Add("Content-Type", "application/zip");
    r.body = std::move(body);
  }
  auto resp = httpclient::Client().Do(ctx, r);
  EXPECT_TRUE(resp) << resp.error().Message();
  if (!resp) return {};
  return {resp->status, resp->body, std::string(resp->headers.Get("Retry-After"))};
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A hosted tenant whose workload serves an archive of the given size, and a
// self-hosted one that pushes its own.
struct TwoTenants {
  std::string hosted, self, bytes;
};
TwoTenants HostedAndSelfHosted(dbx::DBTX& db, const fs::path& dir, backuptest::FakeTenant& daemon,
                               size_t archive_size) {
  const std::string archive = (dir / "a.zip").string();
  backuptest::WriteTenantArchive(archive, archive_size);
  daemon.ServeArchive(archive);
  TwoTenants t{backuptest::RunningTenant(db, "acme", daemon.endpoint()),
               backuptest::RunningTenant(db, "homelab", "127.0.0.1:1"), ReadAll(archive)};
  EXPECT_TRUE(db.ExecContext(Context::Background(),
                             "UPDATE tenant SET hosting_kind = 'self_host' WHERE id = $1",
                             dbx::Args(t.self)));
  return t;
}

TEST_F(BackupApiTest, ATenantBacksItselfUpPushesItsArchiveAndDownloadsBothByteForByte) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  const auto [hosted, self, bytes] = HostedAndSelfHosted(*pool_, dir_, daemon, 200 * 1024);
  Serve(NewService());

  // A hosted tenant's backup is taken by the control plane, never pushed.
  auto started = SelfCall(ctx_, base_, "POST", "/v1/self/backups", hosted);
  ASSERT_EQ(started.status, 202) << started.body;
  service_->WaitManual();
  auto refused = SelfCall(ctx_, base_, "POST", "/v1/self/backups/archive", hosted, bytes);
  EXPECT_EQ(refused.status, 400) << refused.body;

  auto pushed = SelfCall(ctx_, base_, "POST", "/v1/self/backups/archive", self, bytes);
  ASSERT_EQ(pushed.status, 201) << pushed.body;
  EXPECT_EQ(Json::parse(pushed.body)["kind"], "pushed");

  for (const std::string& id : {hosted, self}) {
    auto list = SelfCall(ctx_, base_, "GET", "/v1/self/backups", id);
    ASSERT_EQ(list.status, 200) << list.body;
    const Json items = Json::parse(list.body)["items"];
    ASSERT_EQ(items.size(), 1u) << list.body;
    EXPECT_EQ(items[0]["bootable"], true) << list.body;
    const std::string backup_id = items[0]["id"];
    auto got = SelfCall(ctx_, base_, "GET", "/v1/self/backups/" + backup_id + "/archive", id);
    ASSERT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == bytes) << got.body.size() << " bytes of " << bytes.size();
    // Neither tenant reads the other's archive.
    const std::string other = id == hosted ? self : hosted;
    EXPECT_EQ(
        SelfCall(ctx_, base_, "GET", "/v1/self/backups/" + backup_id + "/archive", other).status,
        404);
  }
  auto audit = pool_->QueryRowContext(
      ctx_, "SELECT count(1) FROM audit_log WHERE action IN ('backup.create', 'backup.receive')");
  ASSERT_TRUE(audit);
  EXPECT_EQ(std::string(audit->Text(0)), "2");
}

// An archive the tenant sent that cannot be stored as a backup is the
// tenant's to mend: 400 with the reason, and no internal error logged. A
// repository that fails is this host's fault and stays a 500.
TEST_F(BackupApiTest, APushedArchiveThatIsNoUsableArchiveIsTheSendersFault) {
  const std::string self = backuptest::RunningTenant(*pool_, "homelab", "127.0.0.1:1");
  ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE tenant SET hosting_kind = 'self_host' WHERE id = $1",
                                 dbx::Args(self)));
  const std::string good_path = (dir_ / "good.zip").string();
  backuptest::WriteTenantArchive(good_path, 64 * 1024);
  const std::string good = ReadAll(good_path);
  const std::string bomb_path = (dir_ / "bomb.zip").string();
  std::string padded = backuptest::GoodManifest();
  padded.append(64 << 20, ' ');
  backuptest::WriteDeflatedZip(
      bomb_path, {{"manifest.json", padded, 120}, {"erasures.json", backuptest::Ledger({1, 2})}});
  const std::string empty_zip_path = (dir_ / "empty.zip").string();
  backuptest::WriteZip(empty_zip_path, {});
  Serve(NewService());

  std::vector<std::string> logged;
  SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
  struct Case {
    std::string name;
    std::string body;
    std::string detail;  // how the detail begins
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2),
       "read archive: not a ZIP file, or one cut short: "},
      {"garbage", "this is no zip archive at all",
       "read archive: not a ZIP file, or one cut short: "},
      {"zip without members", ReadAll(empty_zip_path), "archive is empty"},
      {"zip bomb", ReadAll(bomb_path), "manifest.json is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = SelfCall(ctx_, base_, "POST", "/v1/self/backups/archive", self, c.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    const Json problem = Json::parse(answer.body, nullptr, false);
    EXPECT_EQ(problem["code"], "validation_failed") << answer.body;
    EXPECT_THAT(problem.value("detail", ""), ::testing::StartsWith(c.detail)) << answer.body;
  }
  // An upload without a single byte.
  httpclient::Request empty{.method = "POST", .url = base_ + "/v1/self/backups/archive"};
  empty.headers.Add("X-Vyr-Control-Token", token::control::Token(kControlKey, self));
  empty.headers.Add("Content-Type", "application/zip");
  empty.headers.Add("Content-Length", "0");
  auto none = httpclient::Client().Do(ctx_, empty);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->status, 400) << none->body;
  EXPECT_EQ(Json::parse(none->body, nullptr, false).value("detail", ""),
            "read archive: the file is empty")
      << none->body;
  SetLogSink({});
  for (const auto& line : logged) {
    EXPECT_EQ(line.find("internal error"), std::string::npos) << line;
  }
  // Every refused upload is a failed backup of the tenant's, none in the
  // repository.
  auto rows = q_->backups.ListBackupsByTenant(ctx_, {self, 100, 0});
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) EXPECT_EQ(r.Status, "failed") << r.Error.value_or("");

  // The same good archive against a repository that is no repository.
  (void)front_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  Settings broken;
  broken.repository = (dir_ / "good.zip").string();
  broken.password = "api-test-password";
  broken.env = {"RESTIC_CACHE_DIR=" + (dir_ / "cache").string()};
  broken.storage_root = (dir_ / "tenants").string();
  Serve(std::make_shared<Service>(*q_, std::make_shared<ExecCommander>(),
                                  std::make_shared<backuptest::FixedKey>(), broken));
  auto failed = SelfCall(ctx_, base_, "POST", "/v1/self/backups/archive", self, good);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(Json::parse(failed.body, nullptr, false)["code"], "internal_error") << failed.body;
}

TEST_F(BackupApiTest, ASecondBackupConflictsAndNoRepositoryIsNotImplemented) {
  Serve(nullptr);
  std::string id = backuptest::RunningTenant(*pool_, "acme", "127.0.0.1:1");
  auto none = Call("POST", "/v1/tenants/" + id + "/backups", "operator");
  EXPECT_EQ(none.status, 501);
  EXPECT_EQ(none.body["code"], "backups_unconfigured");
  EXPECT_EQ(none.body["title"], "Not implemented");

  auto drill = Call("POST", "/v1/tenants/" + id + "/restore-drills", "operator");
  EXPECT_EQ(drill.status, 202);
  EXPECT_EQ(drill.body["status"], "unavailable");
  EXPECT_TRUE(drill.body["backupId"].is_null());
  EXPECT_EQ(Call("GET", "/v1/tenants/" + id + "/restore-drills", "operator").body,
            Json::parse(R"({"items":[]})"));

  (void)front_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.HoldNext();
  daemon.ServeProblem(503, "");
  ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE workload_revision SET endpoint = $1",
                                 dbx::Args(daemon.endpoint())));
  Serve(NewService());
  ASSERT_EQ(Call("POST", "/v1/tenants/" + id + "/backups", "operator").status, 202);
  auto second = Call("POST", "/v1/tenants/" + id + "/backups", "operator");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body["code"], "backup_running");
  EXPECT_EQ(second.body["detail"], "another backup is already running");
  daemon.Release();
  service_->WaitManual();
}

// A tenant's archive download and a pushed archive run restic for their
// request: while other work holds the repository they wait only as long as
// the request's bound, then answer that the repository is busy, and go
// through once it is free.
TEST_F(BackupApiTest, ArchivesOfATenantMeetABusyRepositoryWithinTheRequestsBound) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  const auto [hosted, self, bytes] = HostedAndSelfHosted(*pool_, dir_, daemon, 64 * 1024);
  Serve(NewService(std::chrono::seconds(1)));
  ASSERT_EQ(SelfCall(ctx_, base_, "POST", "/v1/self/backups", hosted).status, 202);
  service_->WaitManual();
  const std::string backup_id =
      Json::parse(SelfCall(ctx_, base_, "GET", "/v1/self/backups", hosted).body)["items"][0]["id"];
  const std::string download = "/v1/self/backups/" + backup_id + "/archive";

  const auto& s = service_->settings();
  const ResticSettings repo{s.repository, s.password, s.env, std::nullopt};
  auto prune = backuptest::ResticLockHolder::Start(repo, true);
  ASSERT_TRUE(prune) << prune.error().Message();
  struct Case {
    std::string name, method, path, tenant, body;
  } cases[] = {
      {"download", "GET", download, hosted, ""},
      {"pushed archive", "POST", "/v1/self/backups/archive", self, bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto busy = SelfCall(ctx_, base_, c.method, c.path, c.tenant, c.body);
    EXPECT_EQ(busy.status, 409) << busy.body;
    const Json problem = Json::parse(busy.body, nullptr, false);
    EXPECT_EQ(problem.value("code", ""), "repository_busy") << busy.body;
    EXPECT_THAT(problem.value("detail", ""), ::testing::HasSubstr("try again")) << busy.body;
    EXPECT_EQ(busy.retry_after, "60");
    // restic's words, which name the lock's holder, stay on this host.
    EXPECT_EQ(busy.body.find("PID"), std::string::npos) << busy.body;
  }
  (*prune)->Release();

  auto got = SelfCall(ctx_, base_, "GET", download, hosted);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == bytes) << got.body.size() << " bytes of " << bytes.size();
  auto pushed = SelfCall(ctx_, base_, "POST", "/v1/self/backups/archive", self, bytes);
  EXPECT_EQ(pushed.status, 201) << pushed.body;
}

// Operators' deletions at once while another process holds the repository
// exclusively (a prune) wait for it only within the request's bound, each
// its own, and meanwhile keep no other tenant's backup from starting; each
// then answers that the repository is busy and when to ask again, having
// erased its tenant up to its backups, which it keeps with the rows. The
// repeats, once the repository is free, finish them: nothing of the tenants
// is left.
TEST_F(BackupApiTest, DeletionsMeetABusyRepositoryWithinTheirBoundAndRepeatsFinishThem) {
  constexpr int kDoomed = 3;
  const std::string archive = (dir_ / "a.zip").string();
  backuptest::WriteTenantArchive(archive, 16 * 1024);
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive);
  std::vector<std::string> doomed;
  for (int i = 0; i < kDoomed; i++) {
    doomed.push_back(
        backuptest::RunningTenant(*pool_, fmt::format("doomed{}", i), daemon.endpoint()));
  }
  const std::string other = backuptest::RunningTenant(*pool_, "other", daemon.endpoint());
  constexpr auto kBound = std::chrono::seconds(3);
  auto seen = std::make_shared<backuptest::LockSeeingCommander>();
  std::mutex mu;
  std::vector<std::string> erased;
  const auto record = [&](std::string step) {
    std::lock_guard lock(mu);
    erased.push_back(std::move(step));
  };
  Serve(NewService(kBound, seen), [&](handlers::Hooks& hooks, handlers::Settings& settings) {
    settings.AllowDestructive = true;
    hooks.StopTenant = [&](const Context&, const std::string& slug) -> Status {
      record("stop " + slug);
      return {};
    };
    hooks.PurgeStorage = [&](const Context&, const std::string& slug) -> Status {
      record("purge " + slug);
      return {};
    };
  });
  // Longer than the fixture's: the tenants are backed up one by one.
  const Context within = Context::WithTimeout(Context::Background(), std::chrono::minutes(5));
  const auto snapshots = [&](const std::string& id) {
    auto listed = service_->restic().Snapshots(within, "tenant=" + id);
    EXPECT_TRUE(listed) << listed.error().Message();
    return listed ? listed->size() : size_t{99};
  };
  const auto rows = [&](std::string_view table, const std::string& id) {
    const std::string key = table == "tenant" ? "id" : "tenant_id";
    auto row = pool_->QueryRowContext(
        within, "SELECT count(*) FROM " + std::string(table) + " WHERE " + key + " = $1",
        dbx::Args(id));
    EXPECT_TRUE(row) << row.error().Message();
    return row ? std::string(row->Text(0)) : "";
  };
  // Each deletion's steps before its backups, in order, as many times as it
  // ran.
  const auto steps = [&](int times) {
    std::lock_guard lock(mu);
    EXPECT_EQ(erased.size(), static_cast<size_t>(2 * kDoomed * times));
    for (int i = 0; i < kDoomed; i++) {
      const std::string slug = fmt::format("doomed{}", i);
      std::vector<std::string> got, want;
      for (const auto& step : erased) {
        if (step.ends_with(" " + slug)) got.push_back(step);
      }
      for (int t = 0; t < times; t++) want.insert(want.end(), {"stop " + slug, "purge " + slug});
      EXPECT_EQ(got, want);
    }
  };
  const auto deletion = [&](int i) {
    return fmt::format("/v1/tenants/{}/deployment?confirmSlug=doomed{}", doomed[i], i);
  };
  for (const auto& id : doomed) {
    ASSERT_EQ(Call(within, "POST", "/v1/tenants/" + id + "/backups", "operator").status, 202);
    service_->WaitManual();
    ASSERT_EQ(snapshots(id), 1u);
  }

  const auto& s = service_->settings();
  auto prune =
      backuptest::ResticLockHolder::Start(ResticSettings{s.repository, s.password, s.env}, true);
  ASSERT_TRUE(prune) << prune.error().Message();
  seen->Reset();
  std::vector<Answer> busy(kDoomed);
  std::vector<std::chrono::steady_clock::duration> took(kDoomed);
  {
    std::vector<std::jthread> deleting;
    for (int i = 0; i < kDoomed; i++) {
      deleting.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        // The whole answer comes within 30 s, whatever the repository does.
        busy[i] = Call(Context::WithTimeout(within, std::chrono::seconds(30)), "DELETE",
                       deletion(i), "operator");
        took[i] = std::chrono::steady_clock::now() - start;
      });
    }
    // The deletions have met the held repository: another tenant's backup
    // still starts (and its restic meets the lock in turn, as any backup
    // during a prune does).
    EXPECT_TRUE(seen->AwaitLockFound(std::chrono::seconds(30)));
    auto beside = Call(within, "POST", "/v1/tenants/" + other + "/backups", "operator");
    EXPECT_EQ(beside.status, 202) << beside.body.dump();
  }
  (*prune)->Release();
  service_->WaitManual();

  for (int i = 0; i < kDoomed; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(busy[i].status, 409) << busy[i].body.dump();
    EXPECT_EQ(busy[i].body.value("code", ""), "repository_busy") << busy[i].body.dump();
    EXPECT_THAT(busy[i].body.value("detail", ""), ::testing::HasSubstr("repeat it to finish"));
    EXPECT_EQ(busy[i].retry_after, "60");
    EXPECT_LT(took[i], kBound + std::chrono::seconds(10));
    EXPECT_EQ(rows("tenant", doomed[i]), "1");
    auto state = pool_->QueryRowContext(within, "SELECT state FROM tenant WHERE id = $1",
                                        dbx::Args(doomed[i]));
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(state->Text(0), "archived");
    EXPECT_EQ(rows("backup", doomed[i]), "1");
    EXPECT_EQ(snapshots(doomed[i]), 1u);
  }
  steps(1);

  for (int i = 0; i < kDoomed; i++) {
    SCOPED_TRACE(i);
    auto finished = Call(within, "DELETE", deletion(i), "operator");
    EXPECT_EQ(finished.status, 200) << finished.body.dump();
    EXPECT_EQ(finished.retry_after, "");
    for (std::string_view table : {"tenant", "backup", "tenant_storage", "managed_workload"}) {
      EXPECT_EQ(rows(table, doomed[i]), "0") << table;
    }
    EXPECT_EQ(snapshots(doomed[i]), 0u);
    EXPECT_EQ(Call(within, "GET", "/v1/tenants/" + doomed[i], "operator").status, 404);
  }
  steps(2);
  EXPECT_EQ(rows("tenant", other), "1");
}

// Runs its function when it goes.
struct AtExit {
  std::function<void()> fn;
  ~AtExit() { fn(); }
};

// The host's commander, seeing locks as LockSeeingCommander does, that runs
// what the test asks right before the next `restic forget`: another process
// taking the repository just then.
class BeforeForget final : public runtime::systemd::Commander {
 public:
  explicit BeforeForget(std::shared_ptr<backuptest::LockSeeingCommander> seen)
      : seen_(std::move(seen)) {}
  Result<std::string> Run(const Context& ctx, const runtime::systemd::Command& cmd) override {
    if (cmd.path == "restic" && !cmd.args.empty() && cmd.args[0] == "forget") {
      std::function<void()> then;
      {
        std::lock_guard lock(mu_);
        then = std::exchange(next_, nullptr);
      }
      if (then) then();
    }
    return seen_->Run(ctx, cmd);
  }
  void Next(std::function<void()> then) {
    std::lock_guard lock(mu_);
    next_ = std::move(then);
  }

 private:
  std::shared_ptr<backuptest::LockSeeingCommander> seen_;
  std::mutex mu_;
  std::function<void()> next_;
};

// A teardown's forget may wait minutes for a repository another process
// holds; an operator's deletion that comes meanwhile, behind that batch,
// counts that wait against its own bound and answers within 45 s, busy,
// while the teardown waits on as long as its own bound allows and finishes
// once the repository is free, as the deletion's repeat does. Whether a
// prune took the repository under the teardown's batch or another process
// read it from before.
TEST_F(BackupApiTest, ADeletionBehindATeardownWaitingForAHeldRepositoryKeepsItsOwnBound) {
  auto seen = std::make_shared<backuptest::LockSeeingCommander>();
  auto commander = std::make_shared<BeforeForget>(seen);
  Serve(NewService(Settings{}.request_lock_wait, commander),
        [&](handlers::Hooks& hooks, handlers::Settings& settings) {
          settings.AllowDestructive = true;
          hooks.StopTenant = [](const Context&, const std::string&) -> Status { return {}; };
          hooks.PurgeStorage = [](const Context&, const std::string&) -> Status { return {}; };
        });
  const Context within = Context::WithTimeout(Context::Background(), std::chrono::minutes(10));
  const auto& s = service_->settings();
  const ResticSettings repo{s.repository, s.password, s.env};
  const std::string file = (dir_ / "data").string();
  std::ofstream(file) << "tenant data";
  const auto snapshots = [&](const std::string& id) {
    auto listed = service_->restic().Snapshots(within, "tenant=" + id);
    EXPECT_TRUE(listed) << listed.error().Message();
    return listed ? listed->size() : size_t{99};
  };
  struct Case {
    std::string name;
    bool prune;
  } cases[] = {
      {"a prune takes it under the teardown's batch", true},
      {"another process reads it from before", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string leaving = fmt::format("leaving{}", n), doomed = fmt::format("doomed{}", n);
    n++;
    const std::string leaving_id = backuptest::RunningTenant(*pool_, leaving, "127.0.0.1:1");
    const std::string doomed_id = backuptest::RunningTenant(*pool_, doomed, "127.0.0.1:1");
    for (const auto& [id, slug] : {std::pair{leaving_id, leaving}, std::pair{doomed_id, doomed}}) {
      auto sum = service_->restic().Backup(within, {file},
                                           {"tenant=" + id, "slug=" + slug, "kind=manual"});
      ASSERT_TRUE(sum) << sum.error().Message();
      ASSERT_TRUE(pool_->ExecContext(
          within,
          "INSERT INTO backup (id, tenant_id, snapshot_ref, kind, started_at, status, created_at) "
          "VALUES ($1, $2, $3, 'manual', 1, 'ok', 1)",
          dbx::Args(NewID(), id, sum->snapshot_id)));
    }

    std::mutex mu;
    std::unique_ptr<backuptest::ResticLockHolder> holder;
    const auto hold = [&](bool exclusive) {
      auto started = backuptest::ResticLockHolder::Start(repo, exclusive);
      EXPECT_TRUE(started) << started.error().Message();
      std::lock_guard lock(mu);
      if (started) holder = std::move(*started);
    };
    if (c.prune) {
      commander->Next([&] { hold(true); });
    } else {
      hold(false);
    }
    const auto release = [&] {
      std::lock_guard lock(mu);
      EXPECT_TRUE(holder);
      if (holder) holder->Release();
    };
    seen->Reset();
    auto teardown =
        std::async(std::launch::async, [&] { return service_->ForgetTenant(within, leaving_id); });
    // However the case ends, the holder goes before the teardown, which
    // would wait for it as long as its bound allows, is waited for.
    const AtExit released{release};
    ASSERT_TRUE(seen->AwaitLockFound(std::chrono::seconds(60)));

    const auto start = std::chrono::steady_clock::now();
    auto busy = Call(Context::WithTimeout(within, std::chrono::seconds(60)), "DELETE",
                     fmt::format("/v1/tenants/{}/deployment?confirmSlug={}", doomed_id, doomed),
                     "operator");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(busy.status, 409) << busy.body.dump();
    EXPECT_EQ(busy.body.value("code", ""), "repository_busy") << busy.body.dump();
    EXPECT_EQ(busy.retry_after, "60");
    EXPECT_LT(took, std::chrono::seconds(45));
    EXPECT_EQ(teardown.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    release();
    auto forgot = teardown.get();
    EXPECT_TRUE(forgot) << forgot.error().Message();
    EXPECT_EQ(snapshots(leaving_id), 0u);
    auto finished = Call(within, "DELETE",
                         fmt::format("/v1/tenants/{}/deployment?confirmSlug={}", doomed_id, doomed),
                         "operator");
    EXPECT_EQ(finished.status, 200) << finished.body.dump();
    EXPECT_EQ(snapshots(doomed_id), 0u);
  }
}

// Runs every command for real, but a "restic forget" naming the poisoned
// snapshot forgets the others it names and then fails, as restic does when
// one snapshot of many cannot be removed.
class PoisonedForget final : public runtime::systemd::Commander {
 public:
  Result<std::string> Run(const Context& ctx, const runtime::systemd::Command& cmd) override {
    const std::string poisoned = Poisoned();
    // Rows keep the short id restic's backup summary names.
    const auto named = [&](const std::string& a) {
      return !poisoned.empty() && a.starts_with(poisoned);
    };
    const bool forget = cmd.path == "restic" && !cmd.args.empty() && cmd.args[0] == "forget";
    if (!forget || std::none_of(cmd.args.begin(), cmd.args.end(), named)) {
      return real_.Run(ctx, cmd);
    }
    runtime::systemd::Command rest = cmd;
    std::erase_if(rest.args, named);
    beside_ = std::max<int>(beside_, static_cast<int>(rest.args.size()) - 1);
    if (rest.args.size() > 1) {
      if (auto out = real_.Run(ctx, rest); !out) return out;
    }
    return Fail("restic forget: exit status 1: Fatal: unable to remove snapshot " + poisoned);
  }
  void Poison(std::string snapshot) {
    std::lock_guard lock(mu_);
    poisoned_ = std::move(snapshot);
    beside_ = 0;
  }
  // The most snapshots of others a forget naming the poisoned one named.
  int beside() const { return beside_; }

 private:
  std::string Poisoned() {
    std::lock_guard lock(mu_);
    return poisoned_;
  }
  std::mutex mu_;
  std::string poisoned_;
  runtime::systemd::ExecCommander real_;
  std::atomic<int> beside_{0};
};

// Deletions of backed-up tenants asked for all at once wait for each other's
// forgets, which is no busy repository: every one finishes, nothing of the
// tenants is left in the repository, and the tenant no deletion named keeps
// its snapshot. A forget that fails for one tenant's snapshot fails that
// tenant's deletion only, which a repeat finishes, and is no success of it.
TEST_F(BackupApiTest, ManyDeletionsOfBackedUpTenantsAtOnceAllFinish) {
  constexpr int kDeletions = 24;
  constexpr int kPoisoned = kDeletions / 2;
  // How many snapshots are stored at once; restic's key derivation alone
  // keeps a core busy for a moment.
  constexpr int kStoring = 6;
  // Longer than the fixture's: the tenants are set up twice.
  const Context within = Context::WithTimeout(Context::Background(), std::chrono::minutes(10));
  auto poison = std::make_shared<PoisonedForget>();
  Serve(
      NewService(Settings{}.request_lock_wait, poison),
      [&](handlers::Hooks& hooks, handlers::Settings& settings) {
        settings.AllowDestructive = true;
        hooks.StopTenant = [](const Context&, const std::string&) -> Status { return {}; };
        hooks.PurgeStorage = [](const Context&, const std::string&) -> Status { return {}; };
      },
      // Every deletion on a handler of its own: what they wait for is each
      // other's forgets.
      kDeletions);
  const std::string file = (dir_ / "data").string();
  std::ofstream(file) << "tenant data";
  const auto deletion = [](const std::string& id, int i) {
    return fmt::format("/v1/tenants/{}/deployment?confirmSlug=d{}", id, i);
  };
  for (const bool poisoned : {false, true}) {
    SCOPED_TRACE(poisoned ? "one tenant's snapshot cannot go" : "every forget works");
    ASSERT_TRUE(pool_->ExecContext(within, "TRUNCATE tenant, backup, managed_workload CASCADE"));
    // The last tenant is deleted by none. Each snapshot is stored directly,
    // all at once, with its row.
    std::vector<std::string> ids, snapshots(kDeletions + 1);
    for (int i = 0; i <= kDeletions; i++) {
      ids.push_back(backuptest::RunningTenant(*pool_, fmt::format("d{}", i), "127.0.0.1:1"));
    }
    for (int from = 0; from <= kDeletions; from += kStoring) {
      std::vector<std::jthread> storing;
      for (int i = from; i <= std::min(kDeletions, from + kStoring - 1); i++) {
        storing.emplace_back([&, i] {
          auto sum = service_->restic().Backup(
              within, {file}, {"tenant=" + ids[i], fmt::format("slug=d{}", i), "kind=manual"});
          EXPECT_TRUE(sum) << sum.error().Message();
          if (sum) snapshots[i] = sum->snapshot_id;
        });
      }
    }
    for (int i = 0; i <= kDeletions; i++) {
      ASSERT_FALSE(snapshots[i].empty());
      ASSERT_TRUE(pool_->ExecContext(
          within,
          "INSERT INTO backup (id, tenant_id, snapshot_ref, kind, started_at, status, created_at) "
          "VALUES ($1, $2, $3, 'manual', 1, 'ok', 1)",
          dbx::Args(NewID(), ids[i], snapshots[i])));
    }
    poison->Poison(poisoned ? snapshots[kPoisoned] : "");

    std::vector<Answer> answers(kDeletions);
    std::vector<std::chrono::steady_clock::duration> took(kDeletions);
    {
      std::latch go(kDeletions);
      std::vector<std::jthread> deleting;
      for (int i = 0; i < kDeletions; i++) {
        deleting.emplace_back([&, i] {
          go.arrive_and_wait();
          const auto start = std::chrono::steady_clock::now();
          answers[i] = Call(Context::WithTimeout(within, std::chrono::seconds(120)), "DELETE",
                            deletion(ids[i], i), "operator");
          took[i] = std::chrono::steady_clock::now() - start;
        });
      }
    }
    auto left = service_->restic().Snapshots(within, "");
    ASSERT_TRUE(left) << left.error().Message();
    for (int i = 0; i < kDeletions; i++) {
      SCOPED_TRACE(i);
      const bool fails = poisoned && i == kPoisoned;
      EXPECT_EQ(answers[i].status, fails ? 500 : 200) << answers[i].body.dump();
      EXPECT_LT(took[i], std::chrono::seconds(90));
      EXPECT_EQ(HoldsSnapshot(*left, snapshots[i]), fails);
    }
    EXPECT_TRUE(HoldsSnapshot(*left, snapshots[kDeletions]));
    if (!poisoned) continue;
    // It failed beside others whose snapshots went.
    EXPECT_GT(poison->beside(), 0);
    auto offered = pool_->QueryRowContext(
        within, "SELECT count(*) FROM backup WHERE tenant_id = $1 AND forgotten_at IS NULL",
        dbx::Args(ids[kPoisoned]));
    ASSERT_TRUE(offered) << offered.error().Message();
    EXPECT_EQ(offered->Text(0), "1");
    poison->Poison("");
    auto repeated = Call(within, "DELETE", deletion(ids[kPoisoned], kPoisoned), "operator");
    EXPECT_EQ(repeated.status, 200) << repeated.body.dump();
    auto now = service_->restic().Snapshots(within, "");
    ASSERT_TRUE(now) << now.error().Message();
    EXPECT_FALSE(HoldsSnapshot(*now, snapshots[kPoisoned]));
  }
}

// A backup asked for before the tenant has storage cannot be served yet:
// the caller hears why, and no backup row is written.
TEST_F(BackupApiTest, ABackupOfATenantWithoutStorageYetIsAConflictThatSaysWhy) {
  const std::string id = backuptest::RunningTenant(*pool_, "fresh", "127.0.0.1:1");
  ASSERT_TRUE(
      pool_->ExecContext(ctx_, "DELETE FROM tenant_storage WHERE tenant_id = $1", dbx::Args(id)));
  Serve(NewService());
  struct Case {
    std::string name;
    std::function<std::pair<int, Json>()> call;
  } cases[] = {
      {"an operator's",
       [&] {
         auto a = Call("POST", "/v1/tenants/" + id + "/backups", "operator");
         return std::make_pair(a.status, a.body);
       }},
      {"the tenant's own",
       [&] {
         auto a = SelfCall(ctx_, base_, "POST", "/v1/self/backups", id);
         return std::make_pair(a.status, Json::parse(a.body, nullptr, false));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = c.call();
    EXPECT_EQ(status, 409) << body.dump();
    EXPECT_EQ(body.value("code", ""), "conflict") << body.dump();
    EXPECT_THAT(body.value("detail", ""), ::testing::HasSubstr("tenant fresh has no storage yet"))
        << body.dump();
  }
  service_->WaitManual();
  auto rows = q_->backups.ListBackupsByTenant(ctx_, {id, 100, 0});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// An operator's deletion that cannot read the repository (its mount gone,
// its REST server down), of a tenant with a backup stored there, answers
// that the repository is away and keeps the tenant's backups with their
// rows, unmarked, however often it is asked; a tenant that never stored a
// backup is deleted meanwhile. So is one whose only backup a killed process
// left running, closed at the next start while the repository could not be
// read: its snapshot may be there. With the repository back the repeat
// forgets the snapshots and finishes.
TEST_F(BackupApiTest, ADeletionThatCannotReadTheRepositoryKeepsTheBackupsUntilItsRepeat) {
  const std::string archive = (dir_ / "a.zip").string();
  backuptest::WriteTenantArchive(archive, 16 * 1024);
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive);
  const std::string doomed = backuptest::RunningTenant(*pool_, "doomed", daemon.endpoint());
  const std::string fresh = backuptest::RunningTenant(*pool_, "fresh", daemon.endpoint());
  const std::string killed = backuptest::RunningTenant(*pool_, "killed", daemon.endpoint());
  const auto wire = [&](handlers::Hooks& hooks, handlers::Settings& settings) {
    settings.AllowDestructive = true;
    hooks.StopTenant = [](const Context&, const std::string&) -> Status { return {}; };
    hooks.PurgeStorage = [](const Context&, const std::string&) -> Status { return {}; };
  };
  Serve(NewService(), wire);
  for (const std::string& id : {doomed, killed}) {
    ASSERT_EQ(Call("POST", "/v1/tenants/" + id + "/backups", "operator").status, 202);
    service_->WaitManual();
  }
  const std::shared_ptr<Service> local = service_;
  const auto snapshots = [&](const std::string& id) {
    auto listed = local->restic().Snapshots(ctx_, "tenant=" + id);
    EXPECT_TRUE(listed) << listed.error().Message();
    return listed ? listed->size() : size_t{99};
  };
  ASSERT_EQ(snapshots(doomed), 1u);
  ASSERT_EQ(snapshots(killed), 1u);
  const auto row = [&](const std::string& sql, const std::string& id) {
    auto r = pool_->QueryRowContext(ctx_, sql, dbx::Args(id));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::string(r->Text(0)) : "";
  };
  const auto deletion = [&](const std::string& id, const std::string& slug) {
    return Call("DELETE", fmt::format("/v1/tenants/{}/deployment?confirmSlug={}", id, slug),
                "operator");
  };
  const fs::path repo = local->settings().repository, aside = dir_ / "repo-moved-aside";
  struct Case {
    std::string name;
    std::string repository;  // empty: the local one, moved aside
  } cases[] = {
      {"its mount gone", ""},
      {"its REST server down",
       fmt::format("rest:http://127.0.0.1:{}/", testing::FreeLoopbackPort())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopServing();
    if (c.repository.empty()) fs::rename(repo, aside);
    const std::shared_ptr<Service> away_service =
        c.repository.empty() ? local
                             : NewService(Settings{}.request_lock_wait, nullptr, c.repository);
    // Killed after restic stored the snapshot, before its end (and the
    // tenant's stamp) was written; the start closes it unasked.
    ASSERT_TRUE(backuptest::KilledAfterStoring(*pool_, killed));
    ASSERT_TRUE(away_service->FinishInterrupted(ctx_, std::chrono::seconds(30)));
    ASSERT_EQ(row("SELECT status FROM backup WHERE tenant_id = $1", killed), "failed");
    Serve(away_service, wire);
    for (int i = 0; i < 2; i++) {
      for (const auto& [id, slug] : {std::pair{doomed, "doomed"}, std::pair{killed, "killed"}}) {
        SCOPED_TRACE(slug);
        auto away = deletion(id, slug);
        ASSERT_EQ(away.status, 503) << away.body.dump();
        EXPECT_EQ(away.body.value("code", ""), "repository_unavailable") << away.body.dump();
        EXPECT_THAT(away.body.value("detail", ""),
                    ::testing::HasSubstr("the backup repository cannot be read"));
        EXPECT_THAT(away.body.value("detail", ""), ::testing::HasSubstr("repeat it to finish"));
        EXPECT_EQ(away.retry_after, "60");
        EXPECT_EQ(row("SELECT state FROM tenant WHERE id = $1", id), "archived");
        EXPECT_EQ(
            row("SELECT count(*) FROM backup WHERE tenant_id = $1 AND forgotten_at IS NULL", id),
            "1");
      }
    }
    if (c.repository.empty()) {
      EXPECT_FALSE(fs::exists(repo));
      fs::rename(aside, repo);
    }
    EXPECT_EQ(snapshots(doomed), 1u);
    EXPECT_EQ(snapshots(killed), 1u);
  }
  auto gone = deletion(fresh, "fresh");
  EXPECT_EQ(gone.status, 200) << gone.body.dump();
  EXPECT_EQ(row("SELECT count(*) FROM tenant WHERE id = $1", fresh), "0");

  StopServing();
  Serve(local, wire);
  for (const auto& [id, slug] : {std::pair{doomed, "doomed"}, std::pair{killed, "killed"}}) {
    SCOPED_TRACE(slug);
    auto finished = deletion(id, slug);
    EXPECT_EQ(finished.status, 200) << finished.body.dump();
    EXPECT_EQ(snapshots(id), 0u);
    for (std::string_view table : {"tenant", "backup"}) {
      const std::string key = table == "tenant" ? "id" : "tenant_id";
      EXPECT_EQ(row(fmt::format("SELECT count(*) FROM {} WHERE {} = $1", table, key), id), "0")
          << table;
    }
  }
}

// A tenant whose workloads are not recorded running is never backed up on
// request, the operator's or its own: its last endpoint is a free loopback
// port by now, and a process of the test's own that took it (serving an
// archive, and accepting the tenant's token) is asked nothing. Each request
// is refused at once saying why, and no backup row is made; the running
// tenant beside them is backed up as ever.
TEST_F(BackupApiTest, ATenantThatDoesNotRunIsNotBackedUpOnRequest) {
  const std::string archive = (dir_ / "a.zip").string();
  backuptest::WriteTenantArchive(archive, 16 * 1024);
  backuptest::FakeTenant running(backuptest::kServiceKey);
  running.ServeArchive(archive);
  const std::string live = backuptest::RunningTenant(*pool_, "live", running.endpoint());
  Serve(NewService());
  struct Case {
    std::string slug, state;
    bool recorded_stopped;
    std::string why;
  } cases[] = {
      {"resting", "suspended", true, "tenant resting is suspended, so its workloads are stopped"},
      {"stopping", "suspended", false,
       "tenant stopping is suspended, so its workloads are stopped"},
      {"gone", "archived", true, "tenant gone is archived, so its workloads are stopped"},
      {"waking", "active", true,
       "tenant waking's workloads are recorded stopped until a reconcile pass starts them again"},
      {"new", "provisioning", false, "tenant new is provisioning, not active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    backuptest::FakeTenant taker(backuptest::kServiceKey,
                                 fmt::format("127.0.0.1:{}", testing::FreeLoopbackPort()));
    taker.ServeArchive(archive);
    const std::string id = backuptest::RunningTenant(*pool_, c.slug, taker.endpoint());
    ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE tenant SET state = $2 WHERE id = $1",
                                   dbx::Args(id, c.state)));
    if (c.recorded_stopped) {
      ASSERT_TRUE(pool_->ExecContext(
          ctx_, "UPDATE tenant_deployment SET actual_state = 'stopped' WHERE tenant_id = $1",
          dbx::Args(id)));
    }
    auto by_operator = Call("POST", "/v1/tenants/" + id + "/backups", "operator");
    auto own = SelfCall(ctx_, base_, "POST", "/v1/self/backups", id);
    for (const auto& [status, body] :
         {std::pair{by_operator.status, by_operator.body},
          std::pair{own.status, Json::parse(own.body, nullptr, false)}}) {
      EXPECT_EQ(status, 409) << body.dump();
      EXPECT_EQ(body.value("code", ""), "tenant_not_running") << body.dump();
      EXPECT_EQ(body.value("detail", ""), "nothing running to back up: " + c.why);
    }
    service_->WaitManual();
    EXPECT_EQ(taker.requests(), 0);
    auto rows = q_->backups.ListBackupsByTenant(ctx_, {id, 100, 0});
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
  }

  auto started = Call("POST", "/v1/tenants/" + live + "/backups", "operator");
  ASSERT_EQ(started.status, 202) << started.body.dump();
  service_->WaitManual();
  auto backed_up = q_->backups.GetBackup(ctx_, started.body["id"]);
  ASSERT_TRUE(backed_up);
  EXPECT_EQ(backed_up->Status, "ok") << backed_up->Error.value_or("");
  EXPECT_EQ(running.requests(), 1);
}

}  // namespace
}  // namespace steerd::backup
