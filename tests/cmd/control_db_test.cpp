#include "cmd/steerd/control_db.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "support/pg/test_database.h"

namespace steerd::cmd {
namespace {

TEST(CreateMissingDatabase, ADatabaseCreatedMeanwhileCountsAsCreated) {
  // Two daemons starting at once both find the database missing; the one
  // that creates it second must start too.
  auto server = testpg::ServerDSN();
  ASSERT_TRUE(server) << server.error().Message();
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
  SetLogSink({});
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace steerd::cmd
