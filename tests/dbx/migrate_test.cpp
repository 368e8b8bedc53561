#include "dbx/migrate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dbx/dsn.h"
#include "dbx/open.h"
#include "support/pg/test_database.h"

namespace steerd::dbx {
namespace {

using namespace std::chrono_literals;

Context Ctx() { return Context::WithTimeout(Context::Background(), 60s); }

std::vector<int64_t> ControlVersions() {
  std::vector<int64_t> want = {1};
  for (int v = 3; v <= 39; ++v) want.push_back(v);
  return want;
}

TEST(MigrateTest, EmptyDatabaseMigratesOnceToTheNewestVersion) {
  auto db = testpg::TestDatabase::Create(testpg::kEmpty);
  ASSERT_TRUE(db) << db.error().Message();
  auto pool = Open(Ctx(), (*db)->DSN(), ControlSchema(), PoolConfig{2, 2, {}, {}});
  ASSERT_TRUE(pool) << pool.error().Message();
  auto versions = AppliedVersions(Ctx(), **pool);
  ASSERT_TRUE(versions) << versions.error().Message();
  EXPECT_EQ(*versions, ControlVersions());

  auto stamp = [&] {
    auto r =
        (*pool)->QueryRowContext(Ctx(), "SELECT max(applied_at), count(1) FROM steerd_migration");
    return r ? std::string(r->Text(0)) + "/" + std::string(r->Text(1)) : std::string();
  };
  std::string before = stamp();
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(Migrate(Ctx(), **pool, ControlSchema()));
  EXPECT_EQ(stamp(), before) << "a current database is left untouched";
  (*pool)->Close();
}

TEST(MigrateTest, ConcurrentRunsBothSucceed) {
  auto db = testpg::TestDatabase::Create(testpg::kEmpty);
  ASSERT_TRUE(db) << db.error().Message();
  Status results[2];
  std::thread runners[2];
  for (int i = 0; i < 2; ++i) {
    runners[i] = std::thread([&, i] {
      auto pool = Open(Ctx(), (*db)->DSN(), ControlSchema(), PoolConfig{2, 2, {}, {}});
      results[i] = pool ? Status{} : Fail(pool.error());
      if (pool) (*pool)->Close();
    });
  }
  for (auto& t : runners) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().Message();
  auto pool = (*db)->Pool();
  ASSERT_TRUE(pool);
  auto versions = AppliedVersions(Ctx(), **pool);
  ASSERT_TRUE(versions);
  EXPECT_EQ(*versions, ControlVersions());
}

TEST(MigrateTest, FailingMigrationStopsTheRunAndKeepsEarlierOnes) {
  auto db = testpg::TestDatabase::Create(testpg::kEmpty);
  ASSERT_TRUE(db) << db.error().Message();
  auto pool = (*db)->Pool();
  ASSERT_TRUE(pool);
  Schema schema{{{"0001_a.sql", "-- +up\nCREATE TABLE a (x INT);\n"},
                 {"0002_b.sql", "-- +up\nCREATE TABLE b (x INT);\nCREATE TABLE a (y INT);\n"},
                 {"0003_c.sql", "-- +up\nCREATE TABLE c (x INT);\n"}}};
  auto st = Migrate(Ctx(), **pool, schema);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message().rfind("migrate up: 0002_b.sql: ERROR: relation \"a\" already exists", 0),
      0u)
      << st.error().Message();
  EXPECT_EQ(st.error().SqlState(), "42P07");
  auto versions = AppliedVersions(Ctx(), **pool);
  ASSERT_TRUE(versions);
  EXPECT_EQ(*versions, std::vector<int64_t>{1});
  auto b = (**pool).QueryRowContext(Ctx(), "SELECT to_regclass('b') IS NULL");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Text(0), "t") << "the failed file's own statements are rolled back";

  Schema misnamed{{{"first.sql", "-- +up\nSELECT 1;"}}};
  auto provider = Migrate(Ctx(), **pool, misnamed);
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().Message().rfind("migration provider: ", 0), 0u);
}

// Rows a start closed without the repository answering for their snapshot
// said so only in their error before a column marked them: the migration
// that adds the mark gives it to those rows, and to no other.
TEST(MigrateTest, RowsClosedUnaskedBeforeTheirMarkAreMarked) {
  auto db = testpg::TestDatabase::Create(testpg::kEmpty);
  ASSERT_TRUE(db) << db.error().Message();
  auto pool = (*db)->Pool();
  ASSERT_TRUE(pool);
  Schema before;
  for (const auto& f : ControlSchema().files) {
    if (!f.name.starts_with("0039_")) before.files.push_back(f);
  }
  ASSERT_EQ(before.files.size() + 1, ControlSchema().files.size());
  ASSERT_TRUE(Migrate(Ctx(), **pool, before));
  const std::string interrupted =
      "interrupted: the control plane stopped before this backup finished";
  for (const std::string& sql : {
           std::string("INSERT INTO tenant (id, slug, display_name, state, hosting_kind, "
                       "created_at, updated_at) VALUES "
                       "('00000000-0000-7000-8000-000000000001', 'acme', 'Acme', 'active', "
                       "'hosted', 1, 1)"),
           "INSERT INTO backup (id, tenant_id, snapshot_ref, kind, started_at, status, "
           "created_at, error) SELECT ('00000000-0000-7000-8000-00000000001' || n)::uuid, "
           "'00000000-0000-7000-8000-000000000001', '', 'manual', n, 'failed', n, e FROM "
           "(VALUES (1, '" +
               interrupted +
               "; the repository could not be asked for its snapshot: Fatal: unable to open "
               "config file'), (2, '" +
               interrupted + "'), (3, 'restic backup: exit status 1')) v(n, e)",
       }) {
    auto r = (*pool)->ExecContext(Ctx(), sql);
    ASSERT_TRUE(r) << r.error().Message();
  }
  ASSERT_TRUE(Migrate(Ctx(), **pool, ControlSchema()));
  auto marked = (*pool)->QueryRowContext(
      Ctx(),
      "SELECT string_agg(started_at::text, ',' ORDER BY started_at) FROM backup "
      "WHERE snapshot_unknown");
  ASSERT_TRUE(marked) << marked.error().Message();
  EXPECT_EQ(marked->Text(0), "1");
}

TEST(OpenTest, FailuresNameTheirStageAndKeepTheServerCode) {
  auto server = testpg::ServerDSN();
  ASSERT_TRUE(server) << server.error().Message();

  auto missing_dsn = WithDatabase(*server, "steerd_no_such_database");
  ASSERT_TRUE(missing_dsn);
  auto missing = OpenUnmigrated(Ctx(), *missing_dsn, kJobPoolConfig);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("ping postgres: ", 0), 0u) << missing.error().Message();
  EXPECT_EQ(missing.error().SqlState(), "3D000") << missing.error().Message();
  EXPECT_NE(missing.error().Message().find("steerd_no_such_database"), std::string::npos);

  auto malformed = OpenUnmigrated(Ctx(), "postgres://u:pw@host/x?nosuchparam=1", kJobPoolConfig);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().Message().rfind("open postgres: ", 0), 0u);
  EXPECT_EQ(malformed.error().Message().find("pw"), std::string::npos);

  auto password = WithDatabase("host=127.0.0.1 port=1 user=x password=hunter2", "x");
  ASSERT_TRUE(password);
  auto refused =
      OpenUnmigrated(Context::WithTimeout(Context::Background(), 5s), *password, kJobPoolConfig);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().find("hunter2"), std::string::npos);
}

TEST(OpenTest, PingReasonLooksBehindABareFailure) {
  auto server = testpg::ServerDSN();
  ASSERT_TRUE(server);
  auto missing_dsn = WithDatabase(*server, "steerd_no_such_database");
  ASSERT_TRUE(missing_dsn);
  Error bare("bad connection");
  Error why = PingReason(Ctx(), *missing_dsn, bare);
  EXPECT_EQ(why.SqlState(), "3D000");
  // A failure that already carries a server code is returned as is.
  Error coded = Error::Db("x", "28P01");
  EXPECT_EQ(PingReason(Ctx(), *missing_dsn, coded).Message(), "x");
  // When the direct connection works, the ping error stands.
  EXPECT_EQ(PingReason(Ctx(), *server, bare).Message(), "bad connection");
}

}  // namespace
}  // namespace steerd::dbx
