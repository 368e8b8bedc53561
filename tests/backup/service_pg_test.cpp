#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "backup/control_dump.h"
#include "backup/file_io.h"
#include "backup/service.h"
#include "backup/sweep_job.h"
#include "core/log.h"
#include "dbx/conn.h"
#include "jobs/runtime.h"
#include "support/backup/fake_commander.h"
#include "support/backup/fake_tenant.h"
#include "support/backup/held_backup.h"
#include "support/backup/lock_holder.h"
#include "support/backup/scratch.h"
#include "support/backup/tenant_rows.h"
#include "support/backup/zip_writer.h"
#include "support/net/free_port.h"
#include "support/pg/outage.h"
#include "support/pg/test_database.h"
#include "support/tenant/pg_fixture.h"
#include "support/tenant/rows.h"

namespace steerd::backup {
namespace {

namespace fs = std::filesystem;
using runtime::systemd::Command;
using runtime::systemd::Commander;
using runtime::systemd::ExecCommander;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs every command for real, failing only "restic forget" when asked.
class FlakyForget final : public Commander {
 public:
  std::atomic<bool> fail_forget{false};
  Result<std::string> Run(const Context& ctx, const Command& cmd) override {
    if (fail_forget && cmd.path == "restic" && !cmd.args.empty() && cmd.args[0] == "forget") {
      return Fail("restic forget: exit status 1: Fatal: unable to remove snapshot");
    }
    return real_.Run(ctx, cmd);
  }

 private:
  ExecCommander real_;
};

// Runs every command for real; the next tenant backups are stored with the
// times given (restic's --time), in order, so a test sees snapshots of an
// earlier day; later ones are stored now.
class Backdated final : public Commander {
 public:
  explicit Backdated(const std::vector<std::string>& times) : times_(times.begin(), times.end()) {}
  Result<std::string> Run(const Context& ctx, const Command& cmd) override {
    Command dated = cmd;
    const bool tenant = std::any_of(cmd.args.begin(), cmd.args.end(),
                                    [](const std::string& a) { return a.starts_with("tenant="); });
    if (cmd.path == "restic" && !cmd.args.empty() && cmd.args[0] == "backup" && tenant) {
      std::lock_guard lock(mu_);
      if (!times_.empty()) {
        dated.args.insert(dated.args.end(), {"--time", times_.front()});
        times_.pop_front();
      }
    }
    return real_.Run(ctx, dated);
  }

 private:
  ExecCommander real_;
  std::mutex mu_;
  std::deque<std::string> times_;
};

// Local noon of the day `days` before today, `minutes` past it, as restic's
// --time reads it: never across a midnight, and more than a day before now.
std::string NoonDaysAgo(int days, int minutes) {
  const std::time_t t = std::time(nullptr) - days * 86400;
  std::tm local{};
  ::localtime_r(&t, &local);
  local.tm_hour = 12;
  local.tm_min = minutes;
  local.tm_sec = 0;
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  return when;
}

// A repository's folder moved aside, as a mount that went away leaves its
// path, comes back whatever the test found (a repository made in its place
// goes).
struct MountBack {
  fs::path repo, aside;
  ~MountBack() {
    if (!fs::exists(aside)) return;
    fs::remove_all(repo);
    fs::rename(aside, repo);
  }
};

// One restic repository and one database for the whole suite: creating a
// repository costs seconds of key derivation.
class BackupServiceTest : public testrows::TenantTablesTest {
 protected:
  static void SetUpTestSuite() {
    TenantTablesTest::SetUpTestSuite();
    root_ = fs::temp_directory_path() / ("steerd-backup-svc-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "secrets");
    std::ofstream(root_ / "secrets" / "node_key") << "secret";
  }
  static void TearDownTestSuite() {
    TenantTablesTest::TearDownTestSuite();
    fs::remove_all(root_);
  }

  void SetUp() override {
    TenantTablesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pool_->ExecContext(ctx_, "DELETE FROM control_setting WHERE key LIKE 'backup.%'"));
    q_ = std::make_unique<db::Queries>(*pool_);
    commander_ = std::make_shared<FlakyForget>();
    service_ = NewService();
    archive_ = (root_ / "good.zip").string();
    if (!fs::exists(archive_)) backuptest::WriteTenantArchive(archive_, 64 * 1024);
  }

  std::unique_ptr<Service> NewService() {
    Settings s;
    s.repository = (root_ / "repo").string();
    s.password = "suite-password";
    s.env = {"RESTIC_CACHE_DIR=" + (root_ / "cache").string()};
    s.storage_root = (root_ / "tenants").string();
    s.secrets_dir = (root_ / "secrets").string();
    s.control_dsn = ControlURL();
    // Never the current hour, so the prune is not held back by a drill.
    std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    s.drill_hour = (local.tm_hour + 12) % 24;
    auto svc =
        std::make_unique<Service>(*q_, commander_, std::make_shared<backuptest::FixedKey>(), s);
    EXPECT_TRUE(svc->restic().EnsureRepository(ctx_));
    return svc;
  }

  // The test database as a URL, the form the control plane's setting takes.
  static std::string ControlURL() {
    std::string server = std::getenv("STEERD_TEST_PG_DSN");
    auto q = server.find('?');
    auto slash = server.rfind('/', q);
    return server.substr(0, slash + 1) + db_->Name() +
           (q == std::string::npos ? "" : server.substr(q));
  }

  db::Backup WaitFinished(const std::string& id) {
    for (int i = 0; i < 600; ++i) {
      auto b = q_->backups.GetBackup(ctx_, id);
      EXPECT_TRUE(b);
      if (b && b->Status != "running") return *b;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "backup " << id << " never finished";
    return {};
  }

  // Every row of the tenant, newest first, also those no longer offered.
  std::vector<db::Backup> Rows(const std::string& tenant) {
    auto ids = pool_->QueryContext(
        ctx_, "SELECT id FROM backup WHERE tenant_id = $1 ORDER BY started_at DESC",
        dbx::Args(tenant));
    EXPECT_TRUE(ids) << ids.error().Message();
    std::vector<db::Backup> rows;
    for (int i = 0; ids && i < ids->Size(); ++i) {
      auto b = q_->backups.GetBackup(ctx_, std::string(ids->At(i).Text(0)));
      EXPECT_TRUE(b);
      if (b) rows.push_back(*b);
    }
    return rows;
  }

  // A service as a new process builds it: nothing of the repository is
  // remembered yet.
  std::unique_ptr<Service> FreshService(std::shared_ptr<Commander> commander = nullptr) {
    return std::make_unique<Service>(*q_, commander ? commander : commander_,
                                     std::make_shared<backuptest::FixedKey>(),
                                     service_->settings());
  }

  // The control database goes away as it does in an outage: no new
  // connection, the open ones broken. Back again, it takes connections.
  void DatabaseDown(bool down) {
    auto st = testpg::DatabaseDown(ctx_, db_->Name(), down);
    ASSERT_TRUE(st) << st.error().Message();
  }

  ResticSettings Repo() const {
    const auto& s = service_->settings();
    return ResticSettings{s.repository, s.password, s.env, std::nullopt};
  }

  std::string Dump(const std::string& ref, std::string_view name = kArchiveName) {
    std::string out;
    auto s = service_->restic().DumpFile(ctx_, ref, name, [&](std::string_view c) {
      out.append(c);
      return Status{};
    });
    EXPECT_TRUE(s) << s.error().Message();
    return out;
  }

  std::vector<std::string> Snapshots(const std::string& tag) {
    auto out = service_->restic().Run(ctx_, {"snapshots", "--json", "--tag", tag});
    EXPECT_TRUE(out) << out.error().Message();
    std::vector<std::string> ids;
    if (out) {
      for (const auto& s : nlohmann::json::parse(*out)) ids.push_back(s["id"]);
    }
    return ids;
  }

  void ExpectOk(const db::Backup& b, std::string_view kind) {
    EXPECT_EQ(b.Status, "ok") << b.Error.value_or("");
    EXPECT_EQ(b.Kind, kind);
    EXPECT_FALSE(b.SnapshotRef.empty());
    EXPECT_EQ(b.Digest, *FileDigest(archive_));
    EXPECT_GT(b.SizeBytes.value_or(0), 64 * 1024);
    EXPECT_TRUE(b.FinishedAt.has_value());
    EXPECT_FALSE(b.Error.has_value());
    EXPECT_EQ(Downloaded(b), *ReadWholeFile(archive_));
  }

  // Waits until the download's archive is whole in the spool.
  static bool Whole(const SpooledArchive& a) {
    for (int i = 0; i < 3000; ++i) {
      auto ready = a.Ready();
      if (ready.failed) return false;
      if (ready.bytes == a.size()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The spool folders of downloads.
  std::vector<fs::path> DownloadFolders() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "tenants" / ".spool", ec)) {
      if (e.path().filename().string().starts_with(".download-")) out.push_back(e.path());
    }
    return out;
  }
  // Whether the downloads' folders go, once their restic runs have ended.
  bool DownloadFoldersGo() {
    for (int i = 0; i < 500 && !DownloadFolders().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return DownloadFolders().empty();
  }

  // The backup's archive as a download reads it from its spool; the spool
  // is empty again once the download let go of it.
  std::string Downloaded(const db::Backup& b) {
    auto archive = service_->SpoolArchive(ctx_, b.TenantID, b.SnapshotRef);
    EXPECT_TRUE(archive) << archive.error().Message();
    if (!archive || !Whole(**archive)) return {};
    std::string got((*archive)->size(), '\0');
    EXPECT_EQ(::pread((*archive)->fd(), got.data(), got.size(), 0),
              static_cast<ssize_t>(got.size()));
    archive->reset();
    EXPECT_TRUE(DownloadFoldersGo());
    return got;
  }

  static inline fs::path root_;
  std::unique_ptr<db::Queries> q_;
  std::shared_ptr<FlakyForget> commander_;
  std::unique_ptr<Service> service_;
  std::string archive_;
};

TEST_F(BackupServiceTest, ScheduledManualAndPushedBackupsAreStoredAndReadableBack) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  std::string id = backuptest::RunningTenant(*pool_, "acme", daemon.endpoint());

  ASSERT_TRUE(service_->Run(ctx_, id, kScheduled));
  auto rows = Rows(id);
  ASSERT_EQ(rows.size(), 1u);
  ExpectOk(rows[0], kScheduled);
  EXPECT_EQ(Dump(rows[0].SnapshotRef, kReleaseName),
            "{\n  \"image_ref\": \"img:1\",\n  \"digest\": \"sha256:00\"\n}");
  EXPECT_EQ(Dump(rows[0].SnapshotRef, kLedgerName), backuptest::Ledger({1, 2}));
  auto storage = q_->storage.GetStorageByTenant(ctx_, id);
  EXPECT_EQ(storage->LastBackupAt, rows[0].FinishedAt);

  auto manual = service_->StartManual(ctx_, id);
  ASSERT_TRUE(manual) << manual.error().Message();
  EXPECT_EQ(manual->Status, "running");
  EXPECT_EQ(manual->Kind, "manual");
  EXPECT_EQ(manual->ID.size(), 36u);
  EXPECT_EQ(manual->ID[14], '4');  // random ids, version 4
  service_->WaitManual();
  ExpectOk(WaitFinished(manual->ID), kManual);

  auto in = OpenRead(archive_);
  ASSERT_TRUE(in);
  auto pushed = service_->Receive(ctx_, id, [&](char* b, size_t n) { return in->Read(b, n); });
  ASSERT_TRUE(pushed) << pushed.error().Message();
  ExpectOk(*pushed, kPushed);
  EXPECT_EQ(Dump(pushed->SnapshotRef, kReleaseName),
            "{\n  \"image_ref\": \"\",\n  \"digest\": \"\"\n}");

  // Every request carried a valid service token; nothing is left spooled.
  EXPECT_EQ(daemon.refused(), 0);
  EXPECT_EQ(daemon.requests(), 2);
  EXPECT_TRUE(fs::is_empty(root_ / "tenants" / ".spool"));
  // The retention keeps every snapshot of the last day.
  EXPECT_EQ(Snapshots("tenant=" + id).size(), 3u);

  ASSERT_TRUE(service_->ForgetTenant(ctx_, id));
  EXPECT_TRUE(Snapshots("tenant=" + id).empty());
  EXPECT_TRUE(service_->ForgetTenant(ctx_, id));
}

TEST_F(BackupServiceTest, BadArchivesAndTenantAnswersLeaveFailedRowsWithTheReason) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  std::string id = backuptest::RunningTenant(*pool_, "acme", daemon.endpoint());
  const std::string garbage = (root_ / "garbage.zip").string();
  ASSERT_TRUE(WritePrivateFile(garbage, "PK this is no zip"));
  const std::string no_dump = (root_ / "nodump.zip").string();
  backuptest::WriteZip(no_dump, {{"manifest.json",
                                  "{\"payloads\":[\"blobs\"],"
                                  "\"retention_years\":3}"},
                                 {"erasures.json", "{\"items\":[]}"}});
  const std::string bad_ledger = (root_ / "badledger.zip").string();
  backuptest::WriteZip(bad_ledger, {{"manifest.json", backuptest::GoodManifest(5)},
                                    {"erasures.json", backuptest::Ledger({1})}});
  // A manifest that inflates to 64 MiB behind a header that declares 100
  // bytes.
  const std::string bomb = (root_ / "bomb.zip").string();
  backuptest::WriteDeflatedZip(
      bomb, {{"manifest.json", backuptest::GoodManifest() + std::string(64 << 20, ' '), 100},
             {"erasures.json", backuptest::Ledger({1, 2})}});

  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string want;
  };
  std::vector<Case> cases = {
      {"corrupt", [&] { daemon.ServeArchive(garbage); }, "read archive: "},
      {"not restorable", [&] { daemon.ServeArchive(no_dump); },
       "archive carries payloads [blobs] and no db.dump, so it cannot be restored"},
      {"ledger mismatch", [&] { daemon.ServeArchive(bad_ledger); },
       "erasures.json ends at seq 1, the manifest says 5"},
      {"zip bomb", [&] { daemon.ServeArchive(bomb); },
       "manifest.json is larger than 1048576 bytes"},
      {"media type", [&] { daemon.ServeArchive(archive_, "application/json"); },
       "fetch backup: tenant answered application/json, want application/zip"},
      {"problem title",
       [&] { daemon.ServeProblem(403, R"({"title":"  Forbidden here ","detail":"  "})"); },
       "fetch backup: 403 Forbidden: Forbidden here"},
      {"empty body", [&] { daemon.ServeProblem(500, ""); },
       "fetch backup: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    c.serve();
    auto s = service_->Run(ctx_, id, kScheduled);
    ASSERT_FALSE(s) << c.name;
    EXPECT_THAT(s.error().Message(), StartsWith(c.want)) << c.name;
    auto rows = Rows(id);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].Status, "failed") << c.name;
    EXPECT_EQ(rows[0].Error, s.error().Message()) << c.name;
    EXPECT_EQ(rows[0].SnapshotRef, "");
    EXPECT_FALSE(rows[0].SizeBytes.has_value());
    EXPECT_FALSE(fs::exists(root_ / "tenants" / ".spool" / "acme")) << c.name;
  }
  // A media type with parameters passes on its base.
  daemon.ServeArchive(archive_, "Application/ZIP; charset=binary");
  EXPECT_TRUE(service_->Run(ctx_, id, kScheduled));

  // A tenant without an active revision.
  ASSERT_TRUE(pool_->ExecContext(
      ctx_, "UPDATE managed_workload SET active_revision_id = NULL WHERE tenant_id = $1",
      dbx::Args(id)));
  auto manual = service_->StartManual(ctx_, id);
  ASSERT_TRUE(manual);
  auto done = WaitFinished(manual->ID);
  EXPECT_EQ(done.Status, "failed");
  EXPECT_EQ(done.Error, "tenant workload has no active revision to back up");
}

TEST_F(BackupServiceTest, OneBackupAtATime) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  std::string a = backuptest::RunningTenant(*pool_, "acme", daemon.endpoint());
  std::string b = backuptest::RunningTenant(*pool_, "bolt", daemon.endpoint());

  daemon.HoldNext();
  auto manual = service_->StartManual(ctx_, a);
  ASSERT_TRUE(manual);
  daemon.WaitHeld();

  // Requests only try the lock; scheduled runs wait for it.
  auto second = service_->StartManual(ctx_, b);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().IsSentinel(ErrBackupRunning()));
  EXPECT_EQ(second.error().Message(), "another backup is already running");
  auto pushed = service_->Receive(ctx_, b, [](char*, size_t) { return Result<size_t>(0); });
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(pushed.error().IsSentinel(ErrBackupRunning()));
  auto scheduled =
      std::async(std::launch::async, [&] { return service_->Run(ctx_, b, kScheduled); });
  EXPECT_EQ(scheduled.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  daemon.Release();
  ASSERT_TRUE(scheduled.get());
  service_->WaitManual();
  EXPECT_EQ(WaitFinished(manual->ID).Status, "ok");
  EXPECT_EQ(Rows(b).size(), 1u);  // the refused requests recorded nothing

  auto unknown = service_->StartManual(ctx_, "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrorKind::kNotFound)) << unknown.error().Message();
  EXPECT_THAT(unknown.error().Message(), StartsWith("load tenant: "));
  // The failed request released the lock.
  EXPECT_TRUE(service_->Run(ctx_, a, kScheduled));
}

TEST_F(BackupServiceTest, StoppingTheServiceEndsAHungManualBackupAsFailed) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  std::string id = backuptest::RunningTenant(*pool_, "acme", daemon.endpoint());
  daemon.HoldNext();
  auto manual = service_->StartManual(ctx_, id);
  ASSERT_TRUE(manual);
  daemon.WaitHeld();
  auto start = std::chrono::steady_clock::now();
  service_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  daemon.Release();
  auto row = q_->backups.GetBackup(ctx_, manual->ID);
  EXPECT_EQ(row->Status, "failed");
  EXPECT_THAT(row->Error.value_or(""), HasSubstr("context canceled"));
}

TEST_F(BackupServiceTest, PushedArchivesOfSelfHostedTenantsNeedNoStorageRow) {
  auto id = testrows::Tenant(*pool_, "remote");
  ASSERT_TRUE(id);
  ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE tenant SET hosting_kind = 'self_host' WHERE id = $1",
                                 dbx::Args(*id)));
  auto upload = [](std::string bytes) {
    auto pos = std::make_shared<size_t>(0);
    return [bytes = std::move(bytes), pos](char* b, size_t n) -> Result<size_t> {
      size_t k = std::min(n, bytes.size() - *pos);
      std::memcpy(b, bytes.data() + *pos, k);
      *pos += k;
      return k;
    };
  };
  auto pushed = service_->Receive(ctx_, *id, upload(*ReadWholeFile(archive_)));
  ASSERT_TRUE(pushed) << pushed.error().Message();
  EXPECT_EQ(pushed->Status, "ok");
  EXPECT_EQ(pushed->Kind, "pushed");

  auto broken = service_->Receive(ctx_, *id, upload("not an archive"));
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), StartsWith("read archive: "));
  auto rows = Rows(*id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Status, "failed");
  EXPECT_EQ(rows[0].Error, broken.error().Message());
  // Neither the upload nor the spool outlives the request.
  EXPECT_TRUE(fs::is_empty(root_ / "tenants" / ".spool"));

  // A hosted tenant without its storage row is refused before any row.
  auto hosted = testrows::Tenant(*pool_, "nostorage");
  auto refused = service_->Receive(ctx_, *hosted, upload("x"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), StartsWith("load storage: "));
  EXPECT_TRUE(Rows(*hosted).empty());
}

// A download's archive goes into a private file of the spool as fast as
// restic reads it: while its reader takes its time, the repository is free
// for another tenant's forget and for the prune, and the file goes once the
// reader lets go of it.
TEST_F(BackupServiceTest, ADownloadHoldsTheRepositoryOnlyWhileResticSpoolsItsArchive) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  std::string id = backuptest::RunningTenant(*pool_, "reader", daemon.endpoint());
  std::string other = backuptest::RunningTenant(*pool_, "erased", daemon.endpoint());
  ASSERT_TRUE(service_->Run(ctx_, id, kScheduled));
  ASSERT_TRUE(service_->Run(ctx_, other, kScheduled));
  const db::Backup b = Rows(id).at(0);

  auto archive = service_->SpoolArchive(ctx_, id, b.SnapshotRef);
  ASSERT_TRUE(archive) << archive.error().Message();
  ASSERT_TRUE(Whole(**archive));
  auto folders = DownloadFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(fs::status(folders[0]).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folders[0] / "backup.zip").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // Upkeep that needs the repository to itself waits for nobody.
  ResticSettings impatient = Repo();
  impatient.lock_wait = std::chrono::seconds(20);
  Restic upkeep(commander_, impatient);
  ASSERT_TRUE(service_->ForgetTenantForRequest(ctx_, other));
  auto pruned = upkeep.Prune(ctx_);
  ASSERT_TRUE(pruned) << pruned.error().Message();
  EXPECT_TRUE(Snapshots("tenant=" + other).empty());

  std::string got((*archive)->size(), '\0');
  ASSERT_EQ(::pread((*archive)->fd(), got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, *ReadWholeFile(archive_));
  archive->reset();
  EXPECT_TRUE(DownloadFoldersGo());
}

TEST_F(BackupServiceTest, ASlugThatIsNoPlainNameNeverNamesASpoolDirectory) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  const fs::path keep = root_ / "tenants" / "keep";
  fs::create_directories(keep);
  int n = 0;
  for (std::string slug : {"..", "a/../..", "."}) {
    std::string id =
        backuptest::RunningTenant(*pool_, "p" + std::to_string(n++), daemon.endpoint());
    ASSERT_TRUE(
        pool_->ExecContext(ctx_, "UPDATE tenant SET slug = $2 WHERE id = $1", dbx::Args(id, slug)));
    auto s = service_->Run(ctx_, id, kScheduled);
    ASSERT_FALSE(s) << slug;
    EXPECT_THAT(s.error().Message(), HasSubstr("cannot name a spool directory")) << slug;
    EXPECT_TRUE(fs::exists(keep)) << slug;
  }
}

TEST_F(BackupServiceTest, ASlowUploadDoesNotHoldUpScheduledBackups) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  std::string pusher = backuptest::RunningTenant(*pool_, "pusher", daemon.endpoint());
  std::string other = backuptest::RunningTenant(*pool_, "other", daemon.endpoint());
  const std::string bytes = *ReadWholeFile(archive_);
  std::promise<void> arrived, finish;
  auto finished = finish.get_future().share();
  size_t pos = 0;
  auto upload = std::async(std::launch::async, [&] {
    return service_->Receive(ctx_, pusher, [&](char* b, size_t n) -> Result<size_t> {
      if (pos == 1024) {
        arrived.set_value();
        if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
          return Fail("upload gave up");
        }
      }
      size_t k = std::min({n, bytes.size() - pos, pos < 1024 ? 1024 - pos : n});
      std::memcpy(b, bytes.data() + pos, k);
      pos += k;
      return k;
    });
  });
  arrived.get_future().wait();
  // The upload is half way; a scheduled backup of another tenant runs now.
  auto scheduled = service_->Run(ctx_, other, kScheduled);
  finish.set_value();
  ASSERT_TRUE(scheduled) << scheduled.error().Message();
  auto pushed = upload.get();
  ASSERT_TRUE(pushed) << pushed.error().Message();
  EXPECT_EQ(pushed->Status, "ok");
}

TEST_F(BackupServiceTest, ARetentionFailureDoesNotFailAStoredBackup) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  std::string id = backuptest::RunningTenant(*pool_, "acme", daemon.endpoint());
  commander_->fail_forget = true;
  std::vector<std::string> logged;
  SetLogSink([&](std::string_view l) { logged.emplace_back(l); });
  auto ref = service_->PromoteArchive(ctx_, id);
  SetLogSink(nullptr);
  ASSERT_TRUE(ref) << ref.error().Message();
  EXPECT_FALSE(ref->empty());
  EXPECT_EQ(Rows(id)[0].Status, "ok");
  EXPECT_EQ(Rows(id)[0].Kind, "promote");
  EXPECT_THAT(logged.back(), HasSubstr("retention: restic forget: exit status 1"));
}

TEST_F(BackupServiceTest, UnconfiguredRepositoryAndEmptyReferences) {
  Settings none;
  Service svc(*q_, commander_, std::make_shared<backuptest::FixedKey>(), none);
  EXPECT_TRUE(svc.StartManual(ctx_, "x").error().IsSentinel(ErrRepositoryNotConfigured()));
  EXPECT_TRUE(svc.Run(ctx_, "x", kScheduled).error().IsSentinel(ErrRepositoryNotConfigured()));
  EXPECT_TRUE(svc.SpoolArchive(ctx_, "x", "abc").error().IsSentinel(ErrRepositoryNotConfigured()));
  EXPECT_TRUE(svc.ForgetTenant(ctx_, "x"));

  auto blank = service_->SpoolArchive(ctx_, "x", "  ");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().IsSentinel(ErrNoArchive()));
  EXPECT_EQ(blank.error().Message(), "no archive to read: that backup has no snapshot to read");
}

// restic asks "Is there a repository at the following location?" of every
// repository it cannot read: one never created, one whose mount is gone, one
// whose REST server is down. What a forget makes of that comes from what was
// recorded: a tenant that never stored a snapshot has nothing to forget (and
// no repository is made for it); one that did, its rows or only its stamped
// storage (a reseed dropped the rows, not the snapshots), keeps its snapshots
// and rows, unmarked, and its forget fails until the repository is back,
// when it forgets them. Nor does a sweep create a new repository where the
// mount went away, and a row left running says its repository was not asked.
TEST_F(BackupServiceTest, AForgetThatCannotReadTheRepositoryForgetsOnlyWhereNothingWasStored) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  const std::string never = backuptest::RunningTenant(*pool_, "never", "127.0.0.1:1");
  const std::string stored = backuptest::RunningTenant(*pool_, "stored", daemon.endpoint());
  const std::string reseeded = backuptest::RunningTenant(*pool_, "reseeded", daemon.endpoint());
  ASSERT_TRUE(service_->Run(ctx_, stored, kScheduled));
  ASSERT_TRUE(service_->Run(ctx_, reseeded, kScheduled));
  ASSERT_TRUE(
      pool_->ExecContext(ctx_, "DELETE FROM backup WHERE tenant_id = $1", dbx::Args(reseeded)));
  const std::string kept = Rows(stored).at(0).ID;

  const fs::path repo = service_->settings().repository;
  const fs::path aside = root_ / "repo-moved-aside";
  const fs::path never_made = root_ / "not-created-yet";
  fs::remove_all(never_made);
  struct Case {
    std::string name;
    std::string repository;
    std::string password;
    bool mount_gone = false;
  } cases[] = {
      {"never created", never_made.string(), "suite-password"},
      {"its mount gone", repo.string(), "suite-password", true},
      {"its REST server down",
       fmt::format("rest:http://127.0.0.1:{}/", testing::FreeLoopbackPort()), "suite-password"},
      {"opened with a key it does not have", repo.string(), "not-the-password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MountBack back{repo, aside};
    if (c.mount_gone) fs::rename(repo, aside);
    Settings s = service_->settings();
    s.repository = c.repository;
    s.password = c.password;
    Service svc(*q_, commander_, std::make_shared<backuptest::FixedKey>(), s);
    auto by_request = svc.ForgetTenantForRequest(ctx_, never);
    EXPECT_TRUE(by_request) << by_request.error().Message();
    auto by_pass = svc.ForgetTenant(ctx_, never);
    EXPECT_TRUE(by_pass) << by_pass.error().Message();
    for (const std::string& id : {stored, reseeded}) {
      for (auto forget : {&Service::ForgetTenantForRequest, &Service::ForgetTenant}) {
        auto refused = (svc.*forget)(ctx_, id);
        ASSERT_FALSE(refused) << id;
        EXPECT_TRUE(refused.error().IsSentinel(ErrRepositoryUnreadable()))
            << refused.error().Message();
      }
    }
    EXPECT_FALSE(fs::exists(never_made));
    if (c.mount_gone) {
      // The next start's sweep makes no repository in the mount's place.
      auto swept = FreshService()->Step(ctx_);
      ASSERT_FALSE(swept);
      EXPECT_THAT(swept.error().Message(), HasSubstr("not creating a new one"));
      EXPECT_FALSE(fs::exists(repo));
      // Nor is a row left running closed as if there were no repository.
      db::CreateBackupParams p{"11111111-2222-4333-8444-555555555555", stored, "", "manual",
                               NowMillis()};
      p.Status = "running";
      ASSERT_TRUE(q_->backups.CreateBackup(ctx_, p));
      ASSERT_TRUE(FreshService()->FinishInterrupted(ctx_, std::chrono::seconds(30)));
      auto closed = q_->backups.GetBackup(ctx_, p.ID);
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->Status, "failed");
      EXPECT_THAT(closed->Error.value_or(""),
                  HasSubstr("the repository could not be asked for its snapshot"));
    }
  }
  // The repository back, every snapshot and the row are still there, and
  // the forgets asked again forget them.
  auto row = q_->backups.GetBackup(ctx_, kept);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->ForgottenAt.has_value());
  for (const std::string& id : {stored, reseeded}) {
    ASSERT_EQ(Snapshots("tenant=" + id).size(), 1u) << id;
    auto forgot = service_->ForgetTenantForRequest(ctx_, id);
    ASSERT_TRUE(forgot) << forgot.error().Message();
    EXPECT_TRUE(Snapshots("tenant=" + id).empty()) << id;
  }
  EXPECT_TRUE(q_->backups.GetBackup(ctx_, kept)->ForgottenAt.has_value());
}

// A backup a killed process left running may have stored its snapshot, its
// tenant's first, before its end and its tenant's stamp were written. Closed
// at the next start while the repository cannot be read (its mount gone, its
// REST server down), the row counts as one that may have stored a snapshot:
// a forget with the repository still unreadable keeps the tenant's rows and
// fails as for a stored backup, and no sweep creates a new repository in the
// mount's place; once the repository is back, the forget forgets that
// snapshot. A row closed after the repository was asked, and held nothing of
// it, still counts as nothing stored.
TEST_F(BackupServiceTest, ARowClosedWithoutAskingTheRepositoryCountsAsStored) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  const std::string first = backuptest::RunningTenant(*pool_, "first", daemon.endpoint());
  const std::string judged = backuptest::RunningTenant(*pool_, "judged", daemon.endpoint());
  ASSERT_TRUE(service_->Run(ctx_, first, kScheduled));
  const std::string stored = Rows(first).at(0).ID;
  ASSERT_EQ(Snapshots("tenant=" + first).size(), 1u);
  db::CreateBackupParams never{"11111111-2222-4333-8444-555555555555", judged, "", "manual",
                               NowMillis()};
  never.Status = "running";
  ASSERT_TRUE(q_->backups.CreateBackup(ctx_, never));
  ASSERT_TRUE(FreshService()->FinishInterrupted(ctx_, std::chrono::seconds(30)));
  EXPECT_EQ(q_->backups.GetBackup(ctx_, never.ID)->Error,
            "interrupted: the control plane stopped before this backup finished");

  const fs::path repo = service_->settings().repository;
  const fs::path aside = root_ / "repo-moved-aside";
  struct Case {
    std::string name;
    std::string repository;
    bool mount_gone = false;
  } cases[] = {
      {"its mount gone", repo.string(), true},
      {"its REST server down",
       fmt::format("rest:http://127.0.0.1:{}/", testing::FreeLoopbackPort())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Killed after restic stored the snapshot, before the end was written.
    ASSERT_TRUE(backuptest::KilledAfterStoring(*pool_, first));
    MountBack back{repo, aside};
    if (c.mount_gone) fs::rename(repo, aside);
    Settings s = service_->settings();
    s.repository = c.repository;
    Service svc(*q_, commander_, std::make_shared<backuptest::FixedKey>(), s);
    ASSERT_TRUE(svc.FinishInterrupted(ctx_, std::chrono::seconds(30)));
    auto closed = q_->backups.GetBackup(ctx_, stored);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->Status, "failed");
    EXPECT_EQ(closed->SnapshotRef, "");
    EXPECT_THAT(closed->Error.value_or(""),
                StartsWith("interrupted: the control plane stopped before this backup finished; "
                           "the repository could not be asked for its snapshot: "));

    for (auto forget : {&Service::ForgetTenantForRequest, &Service::ForgetTenant}) {
      auto refused = (svc.*forget)(ctx_, first);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().IsSentinel(ErrRepositoryUnreadable()))
          << refused.error().Message();
      auto nothing = (svc.*forget)(ctx_, judged);
      EXPECT_TRUE(nothing) << nothing.error().Message();
    }
    if (c.mount_gone) {
      auto swept = Service(*q_, commander_, std::make_shared<backuptest::FixedKey>(), s).Step(ctx_);
      ASSERT_FALSE(swept);
      EXPECT_THAT(swept.error().Message(), HasSubstr("not creating a new one"));
      EXPECT_FALSE(fs::exists(repo));
    }
  }
  // The repository back, the snapshot is still there, and the forget asked
  // again forgets it.
  ASSERT_EQ(Snapshots("tenant=" + first).size(), 1u);
  auto forgot = service_->ForgetTenantForRequest(ctx_, first);
  ASSERT_TRUE(forgot) << forgot.error().Message();
  EXPECT_TRUE(Snapshots("tenant=" + first).empty());
}

// A row left running is completed from the snapshot its run stored, when
// the repository holds one that is its own, and is closed as failed
// otherwise.
TEST_F(BackupServiceTest, RunsADeadProcessLeftRunningAreClosedAtStart) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  std::string id = backuptest::RunningTenant(*pool_, "acme", daemon.endpoint());
  auto running = [&](const std::string& row_id, std::string_view kind, int64_t started) {
    db::CreateBackupParams p{row_id, id, "", std::string(kind), started};
    p.Status = "running";
    EXPECT_TRUE(q_->backups.CreateBackup(ctx_, p));
  };
  // Long before any snapshot: a manual run that never reached restic.
  running("11111111-2222-4333-8444-555555555555", kManual, 1000);
  // A scheduled one too; the snapshots after it are later runs' own.
  running("11111111-2222-4333-8444-666666666666", kScheduled, 2000);
  // Two scheduled backups, both kept (no retention runs); the second one's
  // process died after restic stored it, before its end was written. The
  // first one's snapshot is its row's: no other row may take it.
  commander_->fail_forget = true;
  ASSERT_TRUE(service_->Run(ctx_, id, kScheduled));
  ASSERT_TRUE(service_->Run(ctx_, id, kScheduled));
  ASSERT_EQ(Snapshots("tenant=" + id).size(), 2u);
  const db::Backup stored = Rows(id)[0];
  ExpectOk(stored, kScheduled);
  ASSERT_TRUE(pool_->ExecContext(
      ctx_,
      "UPDATE backup SET status = 'running', snapshot_ref = '', finished_at = NULL, "
      "size_bytes = NULL, digest = '' WHERE id = $1",
      dbx::Args(stored.ID)));
  // A manual run that started after every snapshot.
  running("11111111-2222-4333-8444-777777777777", kManual, NowMillis());

  ASSERT_TRUE(FreshService()->FinishInterrupted(ctx_, std::chrono::seconds(30)));
  std::map<std::string, db::Backup> after;
  for (const auto& b : Rows(id)) after[b.ID] = b;
  const db::Backup& completed = after[stored.ID];
  ExpectOk(completed, kScheduled);
  EXPECT_TRUE(completed.SnapshotRef.starts_with(stored.SnapshotRef) ||
              stored.SnapshotRef.starts_with(completed.SnapshotRef))
      << completed.SnapshotRef << " for " << stored.SnapshotRef;
  EXPECT_EQ(completed.SizeBytes, stored.SizeBytes);
  EXPECT_GE(*completed.FinishedAt, completed.StartedAt);
  for (const std::string row :
       {"11111111-2222-4333-8444-555555555555", "11111111-2222-4333-8444-666666666666",
        "11111111-2222-4333-8444-777777777777"}) {
    EXPECT_EQ(after[row].Status, "failed") << row;
    EXPECT_THAT(after[row].Error.value_or(""), HasSubstr("control plane stopped")) << row;
    EXPECT_EQ(after[row].SnapshotRef, "") << row;
  }
  EXPECT_TRUE(q_->backups.ListRunningBackups(ctx_)->empty());
}

// A manual backup whose restic run ends while the control database is away
// has stored its snapshot: its row must say so once the database is back,
// whether this process still runs then or the next one starts.
TEST_F(BackupServiceTest, AnEndTheDatabaseMissedLandsWhenItIsBackOrAtTheNextStart) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  const std::string id = backuptest::RunningTenant(*pool_, "acme", daemon.endpoint());
  std::mutex mu;
  std::vector<std::string> logged;
  SetLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    logged.emplace_back(l);
  });
  const auto saw = [&](const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(mu);
        for (const auto& l : logged) {
          if (l.find(text) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "the process stops during the outage" : "the process runs on");
    auto held = std::make_shared<backuptest::HeldBackup>();
    auto svc = FreshService(held);
    auto row = svc->StartManual(ctx_, id);
    ASSERT_TRUE(row) << row.error().Message();
    held->WaitStored();
    DatabaseDown(true);
    held->Release();
    ASSERT_TRUE(saw("cannot record the end of backup " + row->ID));
    if (restart) {
      svc.reset();
      EXPECT_TRUE(saw("the end of backup " + row->ID + " was never recorded"));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // retries fail meanwhile
    }
    DatabaseDown(false);
    if (restart) {
      svc = FreshService();
      ASSERT_TRUE(svc->FinishInterrupted(ctx_, std::chrono::seconds(30)));
    }
    const db::Backup b = WaitFinished(row->ID);
    ExpectOk(b, "manual");
    EXPECT_THAT(Snapshots("tenant=" + id), Contains(StartsWith(b.SnapshotRef)));
    svc->WaitManual();
  }
  SetLogSink(nullptr);
}

TEST_F(BackupServiceTest, TheSweepBacksUpDueTenantsTheControlPlaneAndPrunes) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  std::string due = backuptest::RunningTenant(*pool_, "due", daemon.endpoint());
  std::string fresh = backuptest::RunningTenant(*pool_, "fresh", daemon.endpoint());
  std::string weekly = backuptest::RunningTenant(*pool_, "weekly", daemon.endpoint());
  std::string suspended = backuptest::RunningTenant(*pool_, "suspended", daemon.endpoint());
  std::string manual_only = backuptest::RunningTenant(*pool_, "manual-only", daemon.endpoint());
  ASSERT_TRUE(pool_->ExecContext(
      ctx_, "UPDATE tenant_storage SET backup_policy = 'weekly' WHERE tenant_id = $1",
      dbx::Args(weekly)));
  ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE tenant SET state = 'suspended' WHERE id = $1",
                                 dbx::Args(suspended)));
  ASSERT_TRUE(service_->Run(ctx_, fresh, kScheduled));
  ASSERT_TRUE(service_->StartManual(ctx_, manual_only));
  service_->WaitManual();
  ASSERT_TRUE(
      q_->settings.UpsertControlSetting(ctx_, {"backup.controlLastAt", "not a number", 1, 1}));
  auto step = service_->Step(ctx_);
  ASSERT_TRUE(step) << step.error().Message();

  EXPECT_EQ(Rows(due).size(), 1u);
  EXPECT_EQ(Rows(fresh).size(), 1u);
  EXPECT_EQ(Rows(weekly).size(), 0u);
  EXPECT_EQ(Rows(suspended).size(), 0u);
  auto mo = Rows(manual_only);
  ASSERT_EQ(mo.size(), 2u);  // a manual backup does not postpone the daily one
  EXPECT_EQ(mo[0].Kind, "scheduled");

  auto control = q_->settings.GetControlSetting(ctx_, "backup.controlLastAt");
  ASSERT_TRUE(control);
  EXPECT_NE(control->Value, "not a number");
  EXPECT_TRUE(q_->settings.GetControlSetting(ctx_, "backup.pruneLastAt"));
  EXPECT_EQ(Snapshots("scope=control-secrets").size(), 1u);
  auto db_snaps = Snapshots("scope=control-db");
  ASSERT_EQ(db_snaps.size(), 1u);

  // The stored dump is one pg_restore reads.
  const std::string dump = (root_ / "control.dump").string();
  {
    auto f = CreatePrivate(dump);
    ASSERT_TRUE(f);
    ASSERT_TRUE(service_->restic().DumpFile(ctx_, db_snaps[0], "control.dump",
                                            [&](std::string_view c) { return f->WriteAll(c); }));
  }
  ExecCommander ex;
  auto list = ex.Run(ctx_, {"pg_restore", {"--list", dump}});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(*list, HasSubstr("TABLE public tenant"));

  // Nothing is due a minute later.
  service_->now_millis = [] { return NowMillis() + 60'000; };
  ASSERT_TRUE(service_->Step(ctx_));
  EXPECT_EQ(Rows(due).size(), 1u);
  EXPECT_EQ(Snapshots("scope=control-db").size(), 1u);
}

TEST_F(BackupServiceTest, AFailedTenantCoolsDownForAnHourUnlessTheDaemonRestarts) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeProblem(503, R"({"detail":"maintenance"})");
  std::string id = backuptest::RunningTenant(*pool_, "acme", daemon.endpoint());
  int64_t now = NowMillis();
  service_->now_millis = [&] { return now; };
  auto s = service_->Step(ctx_);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("tenant acme: fetch backup: 503"));
  EXPECT_THAT(s.error().Message(), HasSubstr("maintenance"));
  EXPECT_EQ(Rows(id).size(), 1u);

  daemon.ServeArchive(archive_);
  now += 30 * 60'000;
  ASSERT_TRUE(service_->Step(ctx_));
  EXPECT_EQ(Rows(id).size(), 1u);  // still cooling down
  now += 31 * 60'000;
  ASSERT_TRUE(service_->Step(ctx_));
  EXPECT_EQ(Rows(id)[0].Status, "ok");

  // A restart forgets every cool-down.
  daemon.ServeProblem(503, "");
  ASSERT_TRUE(pool_->ExecContext(ctx_, "DELETE FROM backup WHERE tenant_id = $1", dbx::Args(id)));
  EXPECT_FALSE(service_->Step(ctx_));
  service_ = NewService();
  daemon.ServeArchive(archive_);
  auto again = service_->Step(ctx_);
  ASSERT_TRUE(again) << again.error().Message();
  auto rows = Rows(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](auto& b) { return b.Status == "ok"; }), 1);
}

TEST_F(BackupServiceTest, LocksOfAResticThatDiedNoLongerBlockBackupsRetentionOrForgetting) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  struct Case {
    std::string name;
    bool exclusive;
    bool cleared_at_start;  // else by the sweep itself
  };
  const std::vector<Case> cases = {
      {"shared lock, cleared at start", false, true},
      {"exclusive lock, cleared by the sweep", true, false},
      {"exclusive lock, cleared at start", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every restic run derives the repository's key, which restic calibrated
    // at init to half a second of an idle core, and a case runs a sweep and a
    // forgetting of a dozen runs or more (the first also backs the control
    // plane up and prunes): each case has a budget of its own rather than a
    // third of the fixture's minute, which a busy machine overran.
    ctx_ = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
    const std::string id =
        backuptest::RunningTenant(*pool_, "locked" + std::to_string(n++), daemon.endpoint());
    auto holder = backuptest::ResticLockHolder::Start(Repo(), c.exclusive);
    ASSERT_TRUE(holder) << holder.error().Message();
    (*holder)->Kill();
    ASSERT_EQ(backuptest::LockCount(Repo().repository), 1);

    auto svc = FreshService();
    if (c.cleared_at_start) {
      ASSERT_TRUE(svc->ClearLeftovers(ctx_));
      EXPECT_EQ(backuptest::LockCount(Repo().repository), 0);
    }
    std::vector<std::string> logged;
    SetLogSink([&](std::string_view l) { logged.emplace_back(l); });
    auto step = svc->Step(ctx_);
    SetLogSink(nullptr);
    ASSERT_TRUE(step) << step.error().Message();
    auto rows = Rows(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Status, "ok") << rows[0].Error.value_or("");
    EXPECT_THAT(logged, ::testing::Not(Contains(HasSubstr("retention"))));
    // The repeat of a deletion forgets the tenant's snapshots.
    ASSERT_TRUE(svc->ForgetTenant(ctx_, id));
    EXPECT_TRUE(Snapshots("tenant=" + id).empty());
  }
}

TEST_F(BackupServiceTest, LeftoversOfAKilledProcessGoAtStartAndDumpsArePrivate) {
  // What a process killed half way through left: a pulled archive in a
  // tenant's spool, an upload, and a control-database dump; beside them the
  // dump directory of a process that still runs.
  const fs::path spool = fs::path(service_->settings().storage_root) / ".spool";
  fs::create_directories(spool / "acme");
  std::ofstream(spool / "acme" / "backup.zip") << "pulled";
  std::ofstream(spool / ".upload-1.zip") << "pushed";
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  fs::create_directories(tmp / "vyr-control-backup-dead");
  std::ofstream(tmp / "vyr-control-backup-dead" / "control.dump") << "the whole control db";
  auto live = ControlDumpDir::Create();
  ASSERT_TRUE(live) << live.error().Message();

  ASSERT_TRUE(FreshService()->ClearLeftovers(ctx_));
  EXPECT_TRUE(fs::is_empty(spool));
  EXPECT_FALSE(fs::exists(tmp / "vyr-control-backup-dead"));
  EXPECT_TRUE(fs::exists(live->DumpPath())) << "a running process keeps its dump";

  // The dump is written 0600 into a 0700 directory, and nothing of it stays.
  struct ModeProbe final : Commander {
    ExecCommander real;
    std::string seen;
    Result<std::string> Run(const Context& ctx, const Command& cmd) override {
      auto out = real.Run(ctx, cmd);
      if (cmd.path == "pg_dump") {
        const std::string file = cmd.args[1].substr(std::string("--file=").size());
        struct stat f {
        }, d{};
        ::stat(file.c_str(), &f);
        ::stat(fs::path(file).parent_path().c_str(), &d);
        seen = fmt::format("{:o} {:o}", f.st_mode & 0777, d.st_mode & 0777);
      }
      return out;
    }
  };
  auto probe = std::make_shared<ModeProbe>();
  auto svc = FreshService(probe);
  auto step = svc->Step(ctx_);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(step) << step.error().Message();
  EXPECT_EQ(probe->seen, "600 700");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with(kControlDumpPrefix)) {
      left.push_back(e.path().string());
    }
  }
  EXPECT_EQ(left, std::vector<std::string>{live->path()});
}

TEST_F(BackupServiceTest, ASafetyBackupOutlivesItsDayAndGoneSnapshotsAreNoLongerOffered) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  const std::string id = backuptest::RunningTenant(*pool_, "keeper", daemon.endpoint());
  auto svc = FreshService(std::make_shared<Backdated>(
      std::vector<std::string>{NoonDaysAgo(2, 0), NoonDaysAgo(2, 1), NoonDaysAgo(2, 2)}));
  ASSERT_TRUE(svc->Run(ctx_, id, kScheduled));
  ASSERT_TRUE(svc->PreImportBackup(ctx_, id));
  ASSERT_TRUE(svc->Run(ctx_, id, kScheduled));
  auto rows = Rows(id);
  ASSERT_EQ(rows.size(), 3u);
  const db::Backup later = rows[0], safety = rows[1], first = rows[2];
  ASSERT_EQ(safety.Kind, "pre_import");

  // Every backup of the day stays, the safety backup among them.
  for (const auto& b : {later, safety, first}) {
    EXPECT_FALSE(q_->backups.GetBackup(ctx_, b.ID)->ForgottenAt) << b.Kind;
  }
  EXPECT_EQ(Snapshots("tenant=" + id).size(), 3u);
  Dump(safety.SnapshotRef);  // still readable
  auto listed = q_->backups.ListBackupsByTenant(ctx_, {id, 10, 0});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[1].ID, safety.ID);

  // Once a backup more than a day newer exists the safety backup is judged
  // like any other: its day keeps only its newest.
  ASSERT_TRUE(svc->Run(ctx_, id, kScheduled));
  EXPECT_TRUE(q_->backups.GetBackup(ctx_, safety.ID)->ForgottenAt);
  EXPECT_TRUE(q_->backups.GetBackup(ctx_, first.ID)->ForgottenAt);
  EXPECT_FALSE(q_->backups.GetBackup(ctx_, later.ID)->ForgottenAt);
  ASSERT_EQ(q_->backups.ListBackupsByTenant(ctx_, {id, 10, 0})->size(), 2u);
  EXPECT_EQ(q_->backups.LatestOkBackupByTenant(ctx_, id)->ID, Rows(id)[0].ID);

  // Snapshots forgotten outside the retention (here by hand) are found after
  // the weekly prune, against the whole repository.
  const std::string newest = Rows(id)[0].SnapshotRef;
  ASSERT_TRUE(service_->restic().Run(ctx_, {"forget", newest}));
  ASSERT_TRUE(service_->Step(ctx_));
  EXPECT_TRUE(Rows(id)[0].ForgottenAt);
  listed = q_->backups.ListBackupsByTenant(ctx_, {id, 10, 0});
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, later.ID);
}

// A new tenant is due at once, so the sweep's first backup of it lands
// minutes after an operator's manual one: the manual backup stays offered
// and readable, until a backup more than a day newer thins its day to the
// newest.
TEST_F(BackupServiceTest, AManualBackupOutlivesTheScheduledOneOfItsDay) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  const std::string id = backuptest::RunningTenant(*pool_, "early", daemon.endpoint());
  auto svc = FreshService(
      std::make_shared<Backdated>(std::vector<std::string>{NoonDaysAgo(2, 0), NoonDaysAgo(2, 1)}));
  auto manual = svc->StartManual(ctx_, id);
  ASSERT_TRUE(manual) << manual.error().Message();
  svc->WaitManual();
  const db::Backup taken = WaitFinished(manual->ID);
  ExpectOk(taken, kManual);
  ASSERT_TRUE(svc->Run(ctx_, id, kScheduled));  // the sweep's

  EXPECT_FALSE(q_->backups.GetBackup(ctx_, taken.ID)->ForgottenAt);
  auto listed = q_->backups.ListBackupsByTenant(ctx_, {id, 10, 0});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  Dump(taken.SnapshotRef);

  ASSERT_TRUE(svc->Run(ctx_, id, kScheduled));
  EXPECT_TRUE(q_->backups.GetBackup(ctx_, taken.ID)->ForgottenAt);
  EXPECT_EQ(q_->backups.ListBackupsByTenant(ctx_, {id, 10, 0})->size(), 2u);
}

TEST_F(BackupServiceTest, ATenantWithoutAnActiveRevisionYetIsNotDue) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  const std::string id = backuptest::RunningTenant(*pool_, "newborn", daemon.endpoint());
  ASSERT_TRUE(pool_->ExecContext(
      ctx_, "UPDATE managed_workload SET active_revision_id = NULL WHERE tenant_id = $1",
      dbx::Args(id)));
  auto step = service_->Step(ctx_);
  ASSERT_TRUE(step) << step.error().Message();
  EXPECT_TRUE(Rows(id).empty());
  // The revision turns active: the next sweep backs the tenant up at once,
  // no cool-down in the way.
  ASSERT_TRUE(
      pool_->ExecContext(ctx_,
                         "UPDATE managed_workload w SET active_revision_id = r.id FROM "
                         "workload_revision r WHERE r.workload_id = w.id AND w.tenant_id = $1",
                         dbx::Args(id)));
  ASSERT_TRUE(service_->Step(ctx_));
  auto rows = Rows(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "ok");
}

TEST_F(BackupServiceTest, ASummaryWithoutASnapshotIsAFailedBackup) {
  // The real restic, whose summary line comes back without its snapshot id.
  struct NoSnapshotID final : Commander {
    ExecCommander real;
    Result<std::string> Run(const Context& ctx, const Command& cmd) override {
      auto out = real.Run(ctx, cmd);
      if (!out || cmd.args.empty() || cmd.args[0] != "backup") return out;
      static const std::regex id(R"re(,"snapshot_id":"[0-9a-f]*"|"snapshot_id":"[0-9a-f]*",)re");
      return std::regex_replace(*out, id, "");
    }
  };
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  const std::string id = backuptest::RunningTenant(*pool_, "nosnap", daemon.endpoint());
  auto svc = FreshService(std::make_shared<NoSnapshotID>());
  auto s = svc->Run(ctx_, id, kScheduled);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "restic backup: restic backup's summary names no snapshot: nothing was stored");
  auto rows = Rows(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "failed");
  EXPECT_EQ(rows[0].Error, s.error().Message());
}

// The tenant's key, asked for right before a call to its admin endpoint
// goes out; once armed, the tenant is suspended and its stop recorded just
// then, as a pass would between a backup's request and its pull.
class StoppedWhenAsked final : public SigningKeySource {
 public:
  StoppedWhenAsked(dbx::DBTX& db, std::string tenant_id)
      : db_(db), tenant_id_(std::move(tenant_id)) {}
  std::atomic<bool> armed{false};
  Result<std::string> AccessSigningKey(const Context& ctx, const std::string&) override {
    if (armed.exchange(false)) {
      for (const char* sql : {"UPDATE tenant SET state = 'suspended' WHERE id = $1",
                              "UPDATE tenant_deployment SET actual_state = 'stopped' WHERE "
                              "tenant_id = $1"}) {
        if (auto r = db_.ExecContext(ctx, sql, dbx::Args(tenant_id_)); !r) return Fail(r.error());
      }
    }
    return std::string(backuptest::kServiceKey);
  }
  void Run() {
    ASSERT_TRUE(db_.ExecContext(Context::Background(),
                                "UPDATE tenant SET state = 'active' WHERE id = $1",
                                dbx::Args(tenant_id_)));
    ASSERT_TRUE(db_.ExecContext(
        Context::Background(),
        "UPDATE tenant_deployment SET actual_state = 'running' WHERE tenant_id = $1",
        dbx::Args(tenant_id_)));
  }

 private:
  dbx::DBTX& db_;
  std::string tenant_id_;
};

// A tenant stopped after its backup was asked for, and before the pull, is
// not pulled, whatever kind of backup: its row fails saying why, and the
// process that took its port is asked nothing, nor handed its token. Its
// erasure ledger is then read from its newest backup, not from that port.
TEST_F(BackupServiceTest, ATenantStoppedBeforeItsPullIsNeitherPulledNorAskedItsLedger) {
  backuptest::FakeTenant taker(backuptest::kServiceKey);
  taker.ServeArchive(archive_);
  taker.ServeLedger(backuptest::Ledger({1, 2, 3, 4, 5, 6, 7}));
  const std::string id = backuptest::RunningTenant(*pool_, "stopping", taker.endpoint());
  auto keys = std::make_shared<StoppedWhenAsked>(*pool_, id);
  Service svc(*q_, commander_, keys, service_->settings());
  // While it runs, a backup is pulled from it.
  ASSERT_TRUE(svc.Run(ctx_, id, kScheduled));
  ASSERT_EQ(taker.requests(), 1);
  const std::string stored = Dump(Rows(id).at(0).SnapshotRef, kLedgerName);

  const std::string why =
      "nothing running to back up: tenant stopping is suspended, so its workloads are stopped";
  struct Case {
    std::string_view kind;
    std::function<Status()> start;
  } cases[] = {
      {kManual,
       [&]() -> Status {
         auto row = svc.StartManual(ctx_, id);
         if (!row) return std::unexpected(row.error());
         svc.WaitManual();
         return {};
       }},
      {kScheduled, [&] { return svc.Run(ctx_, id, kScheduled); }},
      {kPreImport, [&] { return svc.PreImportBackup(ctx_, id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    keys->Run();
    keys->armed = true;
    auto started = c.start();
    if (c.kind != kManual) {
      ASSERT_FALSE(started);
      EXPECT_TRUE(started.error().IsSentinel(ErrTenantNotRunning())) << started.error().Message();
    }
    std::vector<db::Backup> failed;
    for (const auto& b : Rows(id)) {
      if (b.Kind == c.kind && b.Status != "ok") failed.push_back(b);
    }
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Status, "failed");
    EXPECT_EQ(failed[0].Error, why);
    EXPECT_EQ(taker.requests(), 1);
  }

  // The ledger of a suspended source comes from its newest backup.
  backuptest::FakeTenant copy(backuptest::kServiceKey);
  auto replayed = svc.ReplayErasures(ctx_, id, "copy-id", copy.endpoint());
  ASSERT_TRUE(replayed) << replayed.error().Message();
  EXPECT_EQ(copy.replayed(), std::vector<std::string>{stored});
  EXPECT_EQ(taker.requests(), 1);
}

TEST_F(BackupServiceTest, TheSweepRunsAsAJobAtStartAndNeverTwiceAtOnce) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  const std::string id = backuptest::RunningTenant(*pool_, "queued", daemon.endpoint());
  ASSERT_TRUE(pool_->ExecContext(ctx_, "DELETE FROM job"));
  jobs::RuntimeSettings rs;
  rs.poll_interval = std::chrono::milliseconds(50);
  auto rt = jobs::Runtime::Open(ctx_, db_->DSN(), rs);
  ASSERT_TRUE(rt) << rt.error().Message();
  std::shared_ptr<Service> svc = FreshService();
  (*rt)->AddWorker(std::shared_ptr<jobs::Worker<SweepArgs>>(std::make_shared<SweepWorker>(svc)));
  (*rt)->AddPeriodic(SweepPeriodic());
  daemon.HoldNext();
  ASSERT_TRUE((*rt)->Start(ctx_));
  // The sweep inserted at start runs and is held at the tenant's pull; one
  // more while it runs is refused as its equal.
  daemon.WaitHeld();
  auto again = jobs::InsertJob(ctx_, *pool_, jobs::MakeInsert(SweepArgs{}));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->skipped);
  daemon.Release();
  std::string state;
  for (int i = 0; i < 600 && state != "completed default 1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto row = pool_->QueryRowContext(
        ctx_,
        "SELECT string_agg(state::text || ' ' || queue || ' ' || max_attempts, ',') FROM job "
        "WHERE kind = 'backup'");
    ASSERT_TRUE(row) << row.error().Message();
    state = row->IsNull(0) ? "" : std::string(row->Text(0));
  }
  EXPECT_EQ(state, "completed default 1");
  EXPECT_EQ(Rows(id).size(), 1u);
  EXPECT_TRUE(q_->settings.GetControlSetting(ctx_, "backup.controlLastAt"));
  ASSERT_TRUE((*rt)->Stop(Context::WithTimeout(ctx_, std::chrono::seconds(10))));
}

// Each tenant signs with a key of its own, so a token minted with the wrong
// tenant's key is refused by the stand-in.
class KeyPerTenant final : public SigningKeySource {
 public:
  std::map<std::string, std::string> keys;
  Result<std::string> AccessSigningKey(const Context&, const std::string& id) override {
    auto it = keys.find(id);
    if (it == keys.end()) return Fail("no signing key for " + id);
    return it->second;
  }
};

constexpr char kCopyKey[] = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

TEST_F(BackupServiceTest, ArchiveHandOverAndReplayOfTheSourcesLiveLedger) {
  backuptest::FakeTenant source(backuptest::kServiceKey);
  backuptest::FakeTenant copy(kCopyKey);
  const std::string src = backuptest::RunningTenant(*pool_, "handsrc", source.endpoint());
  auto keys = std::make_shared<KeyPerTenant>();
  keys->keys = {{src, backuptest::kServiceKey}, {"copy-id", kCopyKey}};
  Service svc(*q_, commander_, keys, service_->settings());

  ASSERT_TRUE(svc.LoadArchive(ctx_, "copy-id", copy.endpoint(), archive_));
  ASSERT_EQ(copy.restored().size(), 1u);
  EXPECT_TRUE(copy.restored()[0] == *ReadWholeFile(archive_));
  EXPECT_EQ(copy.last_content_type(), "application/zip");

  // Opaque bytes: keys unknown here and odd spacing reach the copy unchanged,
  // up to the limit exactly; the replay is signed with the copy's key.
  const std::string ledger = R"({"entries":[ {"seq":1,"kind":"person","future_key":true} ]} )";
  std::string big = ledger + std::string(static_cast<size_t>(kLedgerLimit) - ledger.size(), ' ');
  for (const std::string& body : {ledger, big}) {
    source.ServeLedger(body);
    auto s = svc.ReplayErasures(ctx_, src, "copy-id", copy.endpoint());
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_FALSE(copy.replayed().empty());
    EXPECT_TRUE(copy.replayed().back() == body);
    EXPECT_EQ(copy.last_content_type(), "application/json");
  }
  EXPECT_EQ(copy.refused(), 0);
  EXPECT_EQ(source.refused(), 0);

  // One byte too many, and no backup to fall back on: nothing is replayed.
  std::vector<std::string> logged;
  SetLogSink([&](std::string_view l) { logged.emplace_back(l); });
  source.ServeLedger(big + " ");
  auto over = svc.ReplayErasures(ctx_, src, "copy-id", copy.endpoint());
  SetLogSink(nullptr);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "source has no backup with an erasure ledger yet");
  EXPECT_THAT(logged, Contains(HasSubstr("live erasure ledger unavailable, using its newest "
                                         "backup: erasure ledger is larger than 16777216 bytes")));
  EXPECT_EQ(copy.replayed().size(), 2u);

  // A copy that refuses: its status line and the problem's detail.
  copy.AnswerRestore(409, R"({"title":"Conflict","detail":"a restore is already running"})");
  auto refused = svc.LoadArchive(ctx_, "copy-id", copy.endpoint(), archive_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "hand over archive: 409 Conflict: a restore is already running");
  copy.AnswerReplay(500, "");
  source.ServeLedger(ledger);
  auto failed = svc.ReplayErasures(ctx_, src, "copy-id", copy.endpoint());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "replay erasures: 500 Internal Server Error");
  auto missing = svc.LoadArchive(ctx_, "copy-id", copy.endpoint(), archive_ + ".gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(copy.restored().size(), 1u);
}

TEST_F(BackupServiceTest, ALedgerNotToBeHadLiveComesFromTheNewestGoodBackup) {
  backuptest::FakeTenant source(backuptest::kServiceKey);
  backuptest::FakeTenant copy(backuptest::kServiceKey);
  source.ServeArchive(archive_);
  const std::string hosted = backuptest::RunningTenant(*pool_, "ledgerhost", source.endpoint());
  const std::string remote = backuptest::RunningTenant(*pool_, "ledgerself", source.endpoint());
  ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE tenant SET hosting_kind = 'self_host' WHERE id = $1",
                                 dbx::Args(remote)));
  ASSERT_TRUE(service_->Run(ctx_, hosted, kScheduled));
  auto rows = Rows(hosted);
  ASSERT_EQ(rows.size(), 1u);
  const std::string stored = Dump(rows[0].SnapshotRef, kLedgerName);
  ASSERT_FALSE(stored.empty());

  // The hosted source's workload is stopped: its live ledger fails.
  source.ServeLedger(R"({"title":"Service Unavailable"})", 503);
  std::vector<std::string> logged;
  SetLogSink([&](std::string_view l) { logged.emplace_back(l); });
  auto s = service_->ReplayErasures(ctx_, hosted, "copy-id", copy.endpoint());
  SetLogSink(nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(copy.replayed().size(), 1u);
  EXPECT_EQ(copy.replayed()[0], stored);
  EXPECT_THAT(
      logged,
      Contains(HasSubstr("backup: tenant ledgerhost (" + hosted +
                         ") live erasure ledger unavailable, using its newest backup: fetch "
                         "erasure ledger: 503 Service Unavailable")));

  // A self-hosted source is never asked live; without any good backup
  // there is nothing to replay.
  source.ServeLedger("{}");
  const int asked = source.ledger_requests();
  auto none = service_->ReplayErasures(ctx_, remote, "copy-id", copy.endpoint());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "source has no backup with an erasure ledger yet");
  EXPECT_EQ(source.ledger_requests(), asked);
  EXPECT_EQ(copy.replayed().size(), 1u);
  auto unknown = service_->ReplayErasures(ctx_, "no-such-tenant", "copy-id", copy.endpoint());
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Message(), StartsWith("load source tenant: "));
}

// The ledger read back from a repository is held whole before it is sent
// on, so it has the live ledger's cap, whatever the repository holds.
TEST_F(BackupServiceTest, ABackedUpLedgerPastTheLimitIsNeitherHeldNorReplayed) {
  backuptest::FakeTenant copy(backuptest::kServiceKey);
  const std::string remote = backuptest::RunningTenant(*pool_, "bigledger", "127.0.0.1:1");
  ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE tenant SET hosting_kind = 'self_host' WHERE id = $1",
                                 dbx::Args(remote)));
  const fs::path spool = root_ / "bigledger-spool";
  fs::create_directories(spool);
  const std::string ledger = backuptest::Ledger({1});
  ASSERT_TRUE(WritePrivateFile((spool / kLedgerName).string(),
                               ledger + std::string(static_cast<size_t>(kLedgerLimit), ' ')));
  auto sum = service_->restic().Backup(ctx_, {(spool / kLedgerName).string()},
                                       {"tenant=" + remote, "kind=pushed"});
  ASSERT_TRUE(sum) << sum.error().Message();
  const std::string id = "00000000-0000-4000-8000-00000000b16e";
  ASSERT_TRUE(q_->backups.CreateBackup(ctx_, {.ID = id,
                                              .TenantID = remote,
                                              .Kind = "pushed",
                                              .StartedAt = 1,
                                              .Status = "running",
                                              .CreatedAt = 1}));
  ASSERT_TRUE(q_->backups.FinishBackup(ctx_, {id, 2, "ok", 1, sum->snapshot_id, std::nullopt, ""}));

  auto s = service_->ReplayErasures(ctx_, remote, "copy-id", copy.endpoint());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "erasure ledger of backup " + id + " is larger than 16777216 bytes");
  EXPECT_TRUE(copy.replayed().empty());
}

TEST(BackupHelpersTest, ProblemTextAndPgConn) {
  EXPECT_EQ(ProblemText(R"({"title":"T","detail":" D "})"), "D");
  EXPECT_EQ(ProblemText(R"({"title":" T ","detail":""})"), "T");
  EXPECT_EQ(ProblemText(R"({"title":"","detail":""})"), R"({"title":"","detail":""})");
  EXPECT_EQ(ProblemText("  plain text\n"), "plain text");
  EXPECT_EQ(ProblemText(""), "");

  struct Case {
    std::string dsn;
    std::vector<std::string> args, env;
    std::string error;
  };
  std::vector<Case> cases = {
      {"postgres://vyr:p%40ss@db.example:5433/control?sslmode=require&sslmode=disable",
       {"--host=db.example", "--port=5433", "--username=vyr", "--dbname=control"},
       {"PGPASSWORD=p@ss", "PGSSLMODE=require"}},
      {"POSTGRESQL://u@[::1]:5432/db",
       {"--host=::1", "--port=5432", "--username=u", "--dbname=db"},
       {}},
      {"postgres://u:@h/db", {"--host=h", "--username=u", "--dbname=db"}, {"PGPASSWORD="}},
      {"postgres:///db?application_name=x", {"--dbname=db"}, {}},
      {"mysql://u@h/db", {}, {}, "database dsn scheme \"mysql\" is not postgres"},
      {"host=h dbname=db", {}, {}, "database dsn scheme \"\" is not postgres"},
      {"postgres://h:port/db", {}, {}, "parse database dsn: "},
  };
  for (const auto& c : cases) {
    auto got = ParsePgConn(c.dsn);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.dsn;
      EXPECT_THAT(got.error().Message(), StartsWith(c.error)) << c.dsn;
      continue;
    }
    ASSERT_TRUE(got) << c.dsn << ": " << got.error().Message();
    EXPECT_EQ(got->args, c.args) << c.dsn;
    EXPECT_EQ(got->env, c.env) << c.dsn;
  }
}

TEST(BackupHelpersTest, ServiceTokenIsAcceptedByTheStandIn) {
  auto tok =
      MintServiceToken(backuptest::kServiceKey, "control-backup", std::chrono::system_clock::now());
  ASSERT_TRUE(tok) << tok.error().Message();
  auto bad = MintServiceToken("not hex", "control-backup", std::chrono::system_clock::now());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("decode access signing key: "));
}

}  // namespace
}  // namespace steerd::backup
