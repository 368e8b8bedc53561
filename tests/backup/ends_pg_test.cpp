// How the ends of backups reach the control database: text it takes,
// refusals that hold up no other end, and late ends that change nothing the
// database already knows better.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "backup/service.h"
#include "core/log.h"
#include "support/backup/fake_tenant.h"
#include "support/backup/held_backup.h"
#include "support/backup/scratch.h"
#include "support/backup/tenant_rows.h"
#include "support/backup/zip_writer.h"
#include "support/pg/outage.h"
#include "support/tenant/pg_fixture.h"

namespace steerd::backup {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kE = "\xC3\xA9";  // é: two bytes

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class BackupEndsTest : public testrows::TenantTablesTest {
 protected:
  static void SetUpTestSuite() {
    TenantTablesTest::SetUpTestSuite();
    if (!db_) return;
    // The database refuses the end of a backup as the test says: of one
    // backup or of a tenant's, of one status or of any, with the SQLSTATE
    // a real refusal would carry.
    auto pool = db_->Pool();
    ASSERT_TRUE(pool);
    for (const char* sql :
         {"CREATE TABLE end_refusal (backup_id UUID, tenant_id UUID, status TEXT, "
          "code TEXT NOT NULL)",
          R"sql(CREATE FUNCTION refuse_end() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE c TEXT;
BEGIN
  SELECT code INTO c FROM end_refusal r
  WHERE (r.backup_id IS NULL OR r.backup_id = NEW.id)
    AND (r.tenant_id IS NULL OR r.tenant_id = NEW.tenant_id)
    AND (r.status IS NULL OR r.status = NEW.status)
  LIMIT 1;
  IF c IS NOT NULL THEN
    RAISE EXCEPTION 'the test refuses this end' USING ERRCODE = c;
  END IF;
  RETURN NEW;
END $$)sql",
          "CREATE TRIGGER refuse_end BEFORE UPDATE OF status ON backup "
          "FOR EACH ROW EXECUTE FUNCTION refuse_end()"}) {
      auto made = (*pool)->ExecContext(Context::Background(), sql);
      ASSERT_TRUE(made) << made.error().Message();
    }
  }
  void SetUp() override {
    TenantTablesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pool_->ExecContext(ctx_, "DELETE FROM end_refusal"));
    q_ = std::make_unique<db::Queries>(*pool_);
    SetLogSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      logged_.emplace_back(l);
    });
    archive_ = scratch_.Path("good.zip");
    backuptest::WriteTenantArchive(archive_);
    ASSERT_TRUE(NewService()->restic().EnsureRepository(ctx_));
  }
  void TearDown() override { SetLogSink(nullptr); }

  std::unique_ptr<Service> NewService(
      std::shared_ptr<runtime::systemd::Commander> commander = nullptr,
      std::string repository = "") {
    const ResticSettings repo = scratch_.Repo();
    Settings s;
    s.repository = repository.empty() ? repo.repository : repository;
    s.password = repo.password;
    s.env = repo.env;
    s.storage_root = scratch_.Path("tenants");
    s.secrets_dir = scratch_.Path("secrets");
    if (!commander) commander = std::make_shared<runtime::systemd::ExecCommander>();
    return std::make_unique<Service>(*q_, commander, std::make_shared<backuptest::FixedKey>(), s);
  }

  // The newest row of the tenant.
  db::Backup Latest(const std::string& tenant) {
    auto row = pool_->QueryRowContext(
        ctx_, "SELECT id FROM backup WHERE tenant_id = $1 ORDER BY started_at DESC LIMIT 1",
        dbx::Args(tenant));
    EXPECT_TRUE(row);
    std::string id;
    EXPECT_TRUE(row && row->Scan(id));
    return Get(id);
  }

  db::Backup Get(const std::string& id) {
    auto b = q_->backups.GetBackup(ctx_, id);
    EXPECT_TRUE(b) << id;
    return b ? *b : db::Backup{};
  }

  db::Backup WaitFinished(const std::string& id) {
    for (int i = 0; i < 300; ++i) {
      auto b = Get(id);
      if (b.Status != "running") return b;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "backup " << id << " never finished";
    return {};
  }

  std::optional<int64_t> LastBackupAt(const std::string& tenant) {
    auto s = q_->storage.GetStorageByTenant(ctx_, tenant);
    EXPECT_TRUE(s);
    return s ? s->LastBackupAt : std::nullopt;
  }

  int Logged(const std::string& text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : logged_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool WaitLogged(const std::string& text) {
    for (int i = 0; i < 300 && Logged(text) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Logged(text) > 0;
  }

  void Refuse(std::string_view column, const std::string& id, std::optional<std::string> status,
              const std::string& code) {
    auto r = pool_->ExecContext(ctx_,
                                fmt::format("INSERT INTO end_refusal ({}, status, code) "
                                            "VALUES ($1, $2, $3)",
                                            column),
                                dbx::Args(id, status, code));
    ASSERT_TRUE(r) << r.error().Message();
  }

  void DatabaseDown(bool down) {
    auto st = testpg::DatabaseDown(ctx_, db_->Name(), down);
    ASSERT_TRUE(st) << st.error().Message();
  }

  backuptest::Scratch scratch_;
  std::string archive_;
  std::unique_ptr<db::Queries> q_;
  std::mutex mu_;
  std::vector<std::string> logged_;
};

// A tenant's answer kept to its first 8,192 bytes and restic's standard
// error kept to its first and last 32 KiB can each end inside a character;
// the database takes neither as it is. The failed backup is recorded at
// once, its text valid and readable, and nothing is kept to be written again.
TEST_F(BackupEndsTest, FailuresQuotingCutTextAreRecordedAtOnce) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  const std::string id = backuptest::RunningTenant(*pool_, "acme", daemon.endpoint());
  // 1 + 2 * 5000 bytes: the 8,192nd is the first half of an é.
  daemon.ServeProblem(500, "x" + Repeat(kE, 5000), "text/plain");
  auto svc = NewService();
  auto s = svc->Run(ctx_, id, kScheduled);
  ASSERT_FALSE(s);
  db::Backup row = Latest(id);
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.Error, "fetch backup: 500 Internal Server Error: x" + Repeat(kE, 4095));

  // restic names a repository it cannot open in each of its two lines; a
  // name of 20,000 é puts both cuts among them, and one of the two names
  // (one byte apart) puts the first cut inside a character.
  daemon.ServeArchive(archive_);
  for (std::string pad : {"", "p"}) {
    SCOPED_TRACE("pad " + pad);
    auto gone = NewService(nullptr, scratch_.Path("gone-" + pad + Repeat(kE, 20000)));
    auto r = gone->Run(ctx_, id, kScheduled);
    ASSERT_FALSE(r);
    row = Latest(id);
    EXPECT_EQ(row.Status, "failed");
    EXPECT_THAT(row.Error.value_or(""), StartsWith("restic backup: restic backup "));
    EXPECT_THAT(row.Error.value_or(""), HasSubstr(Repeat(kE, 100) + " ... " + Repeat(kE, 100)));
  }
  EXPECT_EQ(Logged("cannot record the end of backup"), 0);
}

// An end the database refuses for good is not tried again: its row is
// closed as failed saying why (or, when even that is refused, left for the
// next start to judge), and the end of a later backup that meets a short
// outage still lands once the database is back.
TEST_F(BackupEndsTest, AnEndRefusedForGoodHoldsUpNoOther) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  const std::string refused = backuptest::RunningTenant(*pool_, "refused", daemon.endpoint());
  const std::string other = backuptest::RunningTenant(*pool_, "other", daemon.endpoint());
  struct Case {
    std::string name;
    std::optional<std::string> refused_status;  // none: every end of the tenant
    std::string want_status;
  } cases[] = {
      {"its ok end is refused", "ok", "failed"},
      {"also its closing is refused", std::nullopt, "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pool_->ExecContext(ctx_, "DELETE FROM end_refusal"));
    // Invalid text is the refusal this end would meet.
    Refuse("tenant_id", refused, c.refused_status, "22021");
    auto held = std::make_shared<backuptest::HeldBackup>("other");
    auto svc = NewService(held);

    auto a = svc->Run(ctx_, refused, kScheduled);
    ASSERT_FALSE(a);
    EXPECT_THAT(a.error().Message(), HasSubstr("the test refuses this end"));
    const db::Backup first = Latest(refused);
    EXPECT_EQ(first.Status, c.want_status);
    if (c.want_status == "failed") {
      EXPECT_THAT(first.Error.value_or(""),
                  StartsWith("the control database refused to record this backup's end (ok, "
                             "snapshot "));
      EXPECT_THAT(first.Error.value_or(""), HasSubstr("(SQLSTATE 22021)"));
      EXPECT_EQ(first.SnapshotRef, "");
    } else {
      EXPECT_EQ(Logged("refuses to close backup " + first.ID + " as failed"), 1);
    }

    auto b = svc->StartManual(ctx_, other);
    ASSERT_TRUE(b) << b.error().Message();
    held->WaitStored();
    DatabaseDown(true);
    held->Release();
    ASSERT_TRUE(WaitLogged("cannot record the end of backup " + b->ID));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // tries fail meanwhile
    DatabaseDown(false);
    EXPECT_EQ(WaitFinished(b->ID).Status, "ok");
    svc->WaitManual();
    EXPECT_EQ(Logged("cannot record the end of backup " + first.ID), 0);
    EXPECT_EQ(Get(first.ID).Status, c.want_status);
  }
}

// An end kept through a passing refusal lands late, after a later backup of
// the tenant: the tenant's last backup stays the later one, and a row that
// was closed meanwhile keeps what it says.
TEST_F(BackupEndsTest, ALateEndNeitherReopensARowNorMovesTheStampBack) {
  backuptest::FakeTenant daemon(backuptest::kServiceKey);
  daemon.ServeArchive(archive_);
  const std::string id = backuptest::RunningTenant(*pool_, "acme", daemon.endpoint());
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "the row was closed meanwhile" : "the row still runs");
    ASSERT_TRUE(pool_->ExecContext(ctx_, "DELETE FROM end_refusal"));
    auto held = std::make_shared<backuptest::HeldBackup>();
    auto svc = NewService(held);
    auto late = svc->StartManual(ctx_, id);
    ASSERT_TRUE(late) << late.error().Message();
    held->WaitStored();
    // A serialization failure on this row alone: the end is kept.
    Refuse("backup_id", late->ID, "ok", "40001");
    held->Release();
    ASSERT_TRUE(WaitLogged("cannot record the end of backup " + late->ID));
    svc->WaitManual();

    ASSERT_TRUE(svc->Run(ctx_, id, kScheduled));
    const db::Backup later = Latest(id);
    ASSERT_EQ(later.Status, "ok");
    ASSERT_EQ(LastBackupAt(id), later.FinishedAt);
    if (closed) {
      ASSERT_TRUE(pool_->ExecContext(
          ctx_, "UPDATE backup SET status = 'failed', error = 'judged at a start' WHERE id = $1",
          dbx::Args(late->ID)));
    }
    ASSERT_TRUE(pool_->ExecContext(ctx_, "DELETE FROM end_refusal"));
    // Written, or seen to be no longer wanted.
    const std::string recorded = "recorded the end of backup " + late->ID;
    const std::string dropped = "backup " + late->ID + " is no longer running";
    for (int i = 0; i < 300 && Logged(recorded) + Logged(dropped) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(Logged(recorded) + Logged(dropped), 1);

    const db::Backup landed = Get(late->ID);
    if (closed) {
      EXPECT_EQ(landed.Status, "failed");
      EXPECT_EQ(landed.Error, "judged at a start");
    } else {
      EXPECT_EQ(landed.Status, "ok");
      EXPECT_LT(landed.FinishedAt, later.FinishedAt);
    }
    EXPECT_EQ(LastBackupAt(id), later.FinishedAt);
  }
}

}  // namespace
}  // namespace steerd::backup
