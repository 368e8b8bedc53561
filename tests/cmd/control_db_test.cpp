/*
 * Checks how CreateMissingDatabase answers a connection error that says the control database is
 * missing. Both tests hand it a ready-made error with PostgreSQL's code 3D000, so no connection
 * has to fail first. One runs it against a database that already exists, the other against a name
 * that is free, and then reads the resulting rights from the server.
 */
#include "cmd/steerd/control_db.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "dbx/conn.h"
#include "dbx/dsn.h"
#include "support/pg/test_database.h"

namespace steerd::cmd {
namespace {

TEST(CreateMissingDatabase, ADatabaseCreatedMeanwhileCountsAsCreated) {
  // Two daemons starting at once both find the database missing; the one
  // that creates it second must start too.
  auto server = testpg::ServerDSN();
  ASSERT_TRUE(server) << server.error().Message();
  // Already exists under the name in control_dsn, which is what the slower of two daemons runs
  // into.
  auto made = testpg::TestDatabase::Create(testpg::kEmpty);
  ASSERT_TRUE(made) << made.error().Message();
  config::Database db;
  db.control_dsn = (*made)->DSN();
  db.tenant_admin_dsn = *server;
  db.tenant_cluster = "default";
  std::string log;
  SetLogSink([&log](std::string_view line) { log.append(line).push_back('\n'); });
  auto st = CreateMissingDatabase(Context::Background(), db,
                                  Error::Db("database does not exist", "3D000"));
  // The sink refers to the local log, so it must be removed before the test returns.
  SetLogSink({});
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(log, "");
}

TEST(CreateMissingDatabase, OnlyTheControlUserConnectsToTheDatabaseItCreates) {
  // Tenant roles live on the same server; none of them may connect.
  auto server = testpg::ServerDSN();
  ASSERT_TRUE(server) << server.error().Message();
  // The process id keeps test runs on one server apart.
  const std::string name = "steerd_ctl_" + std::to_string(getpid());
  auto dsn = dbx::WithDatabase(*server, name);
  ASSERT_TRUE(dsn);
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto admin = dbx::Conn::Connect(ctx, *server);
  ASSERT_TRUE(admin) << admin.error().Message();
  (void)(*admin)->ExecContext(ctx, "DROP DATABASE IF EXISTS " + name);
  config::Database db;
  db.control_dsn = *dsn;
  db.tenant_admin_dsn = *server;
  db.tenant_cluster = "default";
  auto st = CreateMissingDatabase(ctx, db, Error::Db("database does not exist", "3D000"));
  ASSERT_TRUE(st) << st.error().Message();
  // PostgreSQL lets every role connect to a new database by default, so "false" for public shows
  // that the right was taken away. The second word is the owner.
  auto rights = (*admin)->QueryContext(
      ctx,
      "SELECT has_database_privilege('public', datname, 'CONNECT')::text || ' ' || "
      "pg_get_userbyid(datdba) FROM pg_database WHERE datname = $1",
      dbx::Args(name));
  ASSERT_TRUE(rights) << rights.error().Message();
  ASSERT_EQ(rights->Size(), 1);
  EXPECT_EQ(rights->At(0).Text(0), "false postgres");
  auto control = dbx::Conn::Connect(ctx, *dsn);
  EXPECT_TRUE(control) << control.error().Message();
  // Overwriting the result releases its connection, so this test holds no session on the database
  // when it is dropped.
  control = Fail("closed");
  (void)(*admin)->ExecContext(ctx, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

}  // namespace
}  // namespace steerd::cmd
