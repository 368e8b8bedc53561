// The SQL console against a real tenant database on the throwaway server,
// made by the tenant database manager, with the control rows and audit log on
// the suite's control database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "auth/principal.h"
#include "core/id.h"
#include "core/role.h"
#include "fixture.h"
#include "support/pg/outage.h"
#include "support/tenantdb/test_server.h"
#include "tenantdb/console.h"
#include "tenantdb/manager.h"

namespace steerd::handlers::testing {
namespace {

class SqlConsoleTest : public Database {
 protected:
  void SetUp() override {
    Database::SetUp();
    ASSERT_NE(pool_, nullptr) << "the suite has no test database";
    Exec("DELETE FROM audit_log");
    auto settings = testpg::TenantDBSettings("sql-console-secret");
    ASSERT_TRUE(settings) << settings.error().Message();
    manager_ = std::make_shared<tenantdb::Manager>(*settings);
    std::random_device rd;
    tenant_ = MakeTenant("sql-" + std::to_string(getpid()) + "-" + std::to_string(rd() % 100000),
                         [](auto& p) { p.State = "active"; });
    auto made = manager_->EnsureDatabase(ctx_, tenant_.ID, tenant_.Slug);
    ASSERT_TRUE(made) << made.error().Message();
    database_ = made->DBName;

    Hooks hooks;
    hooks.TenantDSN = [m = manager_](const std::string& id, const std::string& slug) {
      auto db = m->DescribeDatabase(id, slug);
      return std::pair{db.AppDSN, db.DBName};
    };
    hooks.RestoreTenantPassword = [m = manager_](const Context& ctx, const std::string& id,
                                                 const std::string& slug) {
      return m->RestoreRolePassword(ctx, id, slug);
    };
    server_ = std::make_unique<Server>(pool_, Q(), Settings{}, hooks);

    ASSERT_EQ(Run(Admin(), "CREATE TABLE items (id int PRIMARY KEY, v text)", true).index(), 1u);
    ASSERT_EQ(Run(Admin(),
                  "INSERT INTO items SELECT g, CASE WHEN g = 1 THEN NULL WHEN g = 2 THEN '' "
                  "WHEN g = 3 THEN repeat('x', 5000) ELSE g::text END "
                  "FROM generate_series(1, 201) g",
                  true)
                  .index(),
              1u);
  }

  void TearDown() override {
    if (manager_) (void)manager_->DropDatabase(ctx_, tenant_.ID, tenant_.Slug);
  }

  api::RequestContext As(std::string_view role) const {
    return auth::WithPrincipal(api::RequestContext(ctx_), "olga", Role(role));
  }
  api::RequestContext Admin() const { return As(kRoleAdmin); }
  api::RequestContext Operator() const { return As(kRoleOperator); }

  api::RunTenantSqlResponseObject Run(const api::RequestContext& who, std::string sql,
                                      std::optional<bool> write = std::nullopt,
                                      std::optional<int32_t> max_rows = std::nullopt,
                                      Server* server = nullptr) {
    api::RunTenantSqlRequestObject req;
    req.tenant_id = *api::ParseUuid(tenant_.ID);
    req.body.sql = std::move(sql);
    req.body.write = write;
    req.body.max_rows = max_rows;
    auto r = (server ? server : server_.get())->RunTenantSql(who, req);
    EXPECT_TRUE(r);
    return r ? *r : api::RunTenantSqlResponseObject{};
  }

  static api::TenantSqlResult Ok(const api::RunTenantSqlResponseObject& r) {
    EXPECT_EQ(r.index(), 1u) << (r.index() == 2 ? std::get<2>(r).problem.detail.value_or("")
                                                : std::string("no answer"));
    return r.index() == 1 ? api::TenantSqlResult(std::get<1>(r)) : api::TenantSqlResult{};
  }
  static std::pair<int, std::string> ProblemOf(const api::RunTenantSqlResponseObject& r) {
    if (r.index() != 2) return {0, ""};
    return {std::get<2>(r).problem.status, std::get<2>(r).problem.detail.value_or("")};
  }

  int64_t Items() {
    auto r = Ok(Run(Operator(), "SELECT count(*) FROM items"));
    return r.rows.empty() ? -1 : std::stoll(*r.rows.at(0).at(0));
  }

  std::shared_ptr<tenantdb::Manager> manager_;
  db::Tenant tenant_;
  std::string database_;
  std::unique_ptr<Server> server_;
};

TEST_F(SqlConsoleTest, ReadsReturnRowsWithinTheCaps) {
  const auto all = Ok(Run(Operator(), "  SELECT id, v FROM items ORDER BY id  "));
  EXPECT_EQ(all.columns, (std::vector<std::string>{"id", "v"}));
  EXPECT_EQ(all.row_count, 200);
  EXPECT_EQ(all.rows.size(), 200u);
  EXPECT_TRUE(all.truncated);
  EXPECT_TRUE(all.read_only);
  EXPECT_EQ(all.database, database_);
  EXPECT_FALSE(all.command);
  ASSERT_GE(all.rows.size(), 4u);
  EXPECT_EQ(all.rows[0][1], std::nullopt);
  EXPECT_EQ(all.rows[1][1], std::optional<std::string>(""));
  EXPECT_EQ(all.rows[2][1], std::string(4096, 'x') + "...[truncated]");
  EXPECT_EQ(all.rows[3], (std::vector<std::optional<std::string>>{"4", "4"}));

  struct Case {
    std::optional<int32_t> max_rows;
    std::string sql;
    size_t rows;
    bool truncated;
  };
  const Case cases[] = {
      {std::nullopt, "SELECT id FROM items WHERE id <= 200", 200, false},
      {1, "SELECT id FROM items", 1, true},
      {5000, "SELECT id FROM items", 201, false},
      {201, "SELECT id FROM items", 201, false},
      {std::nullopt, "SELECT id FROM items WHERE id < 0", 0, false},
  };
  for (const Case& c : cases) {
    const auto r = Ok(Run(Operator(), c.sql, false, c.max_rows));
    EXPECT_EQ(r.rows.size(), c.rows) << c.sql;
    EXPECT_EQ(r.truncated, c.truncated) << c.sql;
    EXPECT_EQ(r.columns.size(), 1u) << c.sql;
  }
  // The timeouts hold on the connection whatever the text.
  EXPECT_EQ(Ok(Run(Operator(), "SHOW statement_timeout")).rows.at(0).at(0), "30s");
  EXPECT_EQ(Ok(Run(Admin(), "SHOW lock_timeout", true)).rows.at(0).at(0), "5s");

  auto audited =
      Count("SELECT count(*) FROM audit_log WHERE action = 'tenant.sql.read' AND target_id = '" +
            tenant_.ID + "' AND payload NOT LIKE '%\"sql\"%'");
  EXPECT_EQ(audited, 1 + 5 + 1);
}

// What the answer's rows cost against the console's budget.
size_t AnswerBytes(const api::TenantSqlResult& r) {
  size_t n = 0;
  for (const auto& row : r.rows) {
    n += sizeof(row);
    for (const auto& cell : row) n += sizeof(cell) + (cell ? cell->size() : 0);
  }
  return n;
}

TEST_F(SqlConsoleTest, TheWholeAnswerStaysWithinItsByteBudget) {
  // 5,000 rows of two values at their cap come to 41 MB, past the budget.
  const std::string wide =
      "SELECT g, repeat('a', 4096) AS a, repeat('b', 5000) AS b FROM generate_series(1, 5000) g";
  struct Case {
    std::string sql;
    bool write;
  };
  const Case cases[] = {
      {wide, false},
      {"WITH w AS (" + wide + ") INSERT INTO items SELECT g + 1000, a FROM w RETURNING id, v, v",
       true},
  };
  for (const Case& c : cases) {
    const auto r = Ok(Run(Admin(), c.sql, c.write, 5000));
    EXPECT_TRUE(r.truncated) << c.sql;
    EXPECT_GT(r.rows.size(), 3000u) << c.sql;
    EXPECT_LT(r.rows.size(), 5000u) << c.sql;
    EXPECT_LE(AnswerBytes(r), tenantdb::kConsoleAnswerBytes) << c.sql;
    EXPECT_EQ(r.row_count, static_cast<int64_t>(r.rows.size()));
  }
  // Past the budget a write still runs to its end.
  EXPECT_EQ(Items(), 201 + 5000);
  // Narrow rows are held to the row limit alone.
  const auto narrow = Ok(Run(Operator(), "SELECT g FROM generate_series(1, 5000) g", false, 5000));
  EXPECT_EQ(narrow.rows.size(), 5000u);
  EXPECT_FALSE(narrow.truncated);
}

TEST_F(SqlConsoleTest, ReadsNeverWrite) {
  const std::string escapes[] = {
      "INSERT INTO items VALUES (1000, 'r')",
      "COMMIT; INSERT INTO items VALUES (1000, 'r')",
      "SET TRANSACTION READ WRITE",
      "SET TRANSACTION READ WRITE; INSERT INTO items VALUES (1000, 'r')",
      "SELECT set_config('transaction_read_only', 'off', true)",
      "WITH x AS (INSERT INTO items VALUES (1000, 'r') RETURNING id) SELECT * FROM x",
  };
  for (const auto& sql : escapes) {
    auto [status, detail] = ProblemOf(Run(Operator(), sql));
    EXPECT_EQ(status, 400) << sql << ": " << detail;
    EXPECT_NE(detail.find("SQLSTATE"), std::string::npos) << detail;
  }
  // Several statements are refused even where writing is allowed.
  EXPECT_EQ(ProblemOf(Run(Admin(), "COMMIT; INSERT INTO items VALUES (1000, 'r')", true)).first,
            400);
  // A copy through the client is refused, never left waiting.
  EXPECT_EQ(ProblemOf(Run(Operator(), "COPY items TO STDOUT")).first, 400);
  EXPECT_EQ(ProblemOf(Run(Admin(), "COPY items FROM STDIN", true)).first, 400);
  // Writing needs the admin role.
  auto [status, detail] = ProblemOf(Run(Operator(), "DELETE FROM items", true));
  EXPECT_EQ(status, 403);
  EXPECT_EQ(detail, "requires role admin");
  EXPECT_EQ(Items(), 201);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'tenant.sql.write'"), 2);
}

TEST_F(SqlConsoleTest, RoleAndDatabaseStatementsAreRefused) {
  const std::string role = database_;  // the role has the database's name
  const std::string refused[] = {
      "ALTER ROLE " + role + " PASSWORD 'x'",
      "alter user current_user with password 'x'",
      "/* repair */ -- first\n ALTER\n\tROLE " + role + " SET statement_timeout = 1",
      "ALTER GROUP " + role + " RENAME TO x",
      "ALTER DATABASE " + database_ + " CONNECTION LIMIT 0",
      "alter database \"" + database_ + "\" allow_connections false",
      "CREATE ROLE intruder",
      "DROP ROLE IF EXISTS " + role,
      "DROP DATABASE " + database_,
      "REVOKE CONNECT ON DATABASE " + database_ + " FROM " + role,
      "GRANT ALL PRIVILEGES ON DATABASE " + database_ + " TO PUBLIC",
      "GRANT " + role + " TO postgres",
      "REVOKE ADMIN OPTION FOR " + role + " FROM postgres",
  };
  for (const auto& sql : refused) {
    for (bool write : {true, false}) {
      auto [status, detail] = ProblemOf(Run(Admin(), sql, write));
      EXPECT_EQ(status, 400) << sql;
      EXPECT_TRUE(detail.starts_with("the SQL console does not run ")) << sql << ": " << detail;
    }
  }
  // The words inside names, strings and comments are no statement of their
  // own, and a user mapping is no role.
  const std::string passed[] = {
      "SELECT 'ALTER ROLE x PASSWORD ''y''' AS \"alter role\"",
      "/* ALTER ROLE x */ SELECT 1",
      "SELECT $q$DROP DATABASE x$q$",
      "GRANT SELECT (id) ON items TO PUBLIC",
      "REVOKE SELECT ON items FROM PUBLIC",
  };
  for (const auto& sql : passed) {
    auto [status, detail] = ProblemOf(Run(Admin(), sql, true));
    EXPECT_EQ(status, 0) << sql << ": " << detail;
  }
  auto [status, detail] =
      ProblemOf(Run(Admin(), "CREATE USER MAPPING FOR PUBLIC SERVER none", true));
  EXPECT_EQ(status, 400);
  EXPECT_FALSE(detail.starts_with("the SQL console does not run ")) << detail;
  // The tenant's role still signs in: the console reaches it as before.
  EXPECT_EQ(Items(), 201);
}

// The refusal reads leading words only: a DO block or a function can still
// change the role's password. The console then signs in with the derived
// password again instead of failing the tenant for good.
TEST_F(SqlConsoleTest, ARolePasswordChangedFromInsideSignsInAgain) {
  struct Case {
    std::string name;
    std::vector<std::string> statements;  // run as admin writes, in order
  } cases[] = {
      {"DO block",
       {"DO $$BEGIN EXECUTE format('ALTER ROLE %I PASSWORD %L', current_user, 'mine now'); "
        "END$$"}},
      {"function",
       {"CREATE FUNCTION forget_password() RETURNS void LANGUAGE plpgsql AS "
        "$$BEGIN EXECUTE format('ALTER ROLE %I PASSWORD NULL', current_user); END$$",
        "SELECT forget_password()"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& sql : c.statements) Ok(Run(Admin(), sql, true));
    // The changed password is in force: the derived one no longer signs in.
    auto locked = tenantdb::RunConsoleStatement(
        ctx_, manager_->DescribeDatabase(tenant_.ID, tenant_.Slug).AppDSN, "SELECT 1", false, 1);
    ASSERT_FALSE(locked);
    EXPECT_THAT(locked.error().Message(), ::testing::HasSubstr("password authentication failed"));
    // Reads and writes reach the tenant again, and stay reachable.
    EXPECT_EQ(Items(), 201);
    EXPECT_EQ(Ok(Run(Admin(), "UPDATE items SET v = v WHERE id = 4", true)).command, "OK");
    EXPECT_EQ(Items(), 201);
  }
}

TEST_F(SqlConsoleTest, AdminWritesAreCommittedAndAudited) {
  const auto updated = Ok(Run(Admin(), "UPDATE items SET v = 'w' WHERE id > 100", true));
  EXPECT_EQ(updated.command, std::optional<std::string>("OK"));
  EXPECT_EQ(updated.row_count, 0);
  EXPECT_TRUE(updated.columns.empty());
  EXPECT_TRUE(updated.rows.empty());
  EXPECT_FALSE(updated.read_only);

  // Past the row limit a write still runs to its end.
  const auto returned = Ok(Run(Admin(), "DELETE FROM items WHERE id > 150 RETURNING id", true, 10));
  EXPECT_EQ(returned.rows.size(), 10u);
  EXPECT_TRUE(returned.truncated);
  EXPECT_EQ(Items(), 150);
  EXPECT_EQ(Ok(Run(Operator(), "SELECT count(*) FROM items WHERE v = 'w'")).rows[0][0], "50");

  auto row = pool_->QueryRowContext(
      ctx_,
      "SELECT payload FROM audit_log WHERE action = 'tenant.sql.write' AND target_id = $1 "
      "ORDER BY created_at DESC, id DESC LIMIT 1",
      dbx::Args(tenant_.ID));
  ASSERT_TRUE(row) << row.error().Message();
  auto payload = nlohmann::json::parse(std::string(row->Text(0)));
  EXPECT_EQ(payload["sql"], "DELETE FROM items WHERE id > 150 RETURNING id");
  EXPECT_EQ(payload["slug"], tenant_.Slug);
  EXPECT_EQ(payload["database"], database_);
  EXPECT_EQ(payload["rowCount"], 10);
  EXPECT_EQ(payload["write"], true);
}

TEST_F(SqlConsoleTest, RequestChecksComeFirst) {
  Server off(pool_, Q(), Settings{}, Hooks{});
  EXPECT_EQ(ProblemOf(Run(Operator(), "", false, std::nullopt, &off)).first, 501);
  EXPECT_EQ(ProblemOf(Run(Operator(), " \n\t ")),
            (std::pair<int, std::string>{400, "sql is required"}));
  for (int32_t bad : {0, -1, 5001}) {
    EXPECT_EQ(ProblemOf(Run(Operator(), "SELECT 1", false, bad)),
              (std::pair<int, std::string>{400, "maxRows must be between 1 and 5000"}));
  }
  api::RunTenantSqlRequestObject req;
  req.tenant_id = *api::ParseUuid(NewID());
  req.body.sql = "SELECT 1";
  auto missing = server_->RunTenantSql(Operator(), req);
  ASSERT_TRUE(missing);
  EXPECT_EQ(ProblemOf(*missing).first, 404);
}

// A tenant database that cannot be reached for the moment (nothing listens
// where its host says, or it turns connections away) is an outage the caller
// is asked to outwait, as the control database's is; a database that is not
// there stays a failure. Reachable again, the same statement runs.
TEST_F(SqlConsoleTest, AnUnreachableDatabaseIsAnOutageToRetryNotAFailure) {
  const std::string dsn = manager_->DescribeDatabase(tenant_.ID, tenant_.Slug).AppDSN;
  std::string missing = dsn;
  const auto at = missing.rfind("/" + database_ + "?");
  ASSERT_NE(at, std::string::npos) << dsn;
  missing.replace(at, database_.size() + 1, "/no_such_database");
  struct Case {
    std::string name;
    std::string dsn;
    bool closed;  // the tenant's database closed to new connections meanwhile
    int status;
  };
  const Case cases[] = {
      {"nothing listens", "postgres://" + database_ + ":pw@127.0.0.1:1/" + database_, false, 503},
      {"the database closed to new connections", dsn, true, 503},
      {"no such database", missing, false, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hooks hooks;
    hooks.TenantDSN = [&](const std::string&, const std::string&) {
      return std::pair{c.dsn, database_};
    };
    Server server(pool_, Q(), Settings{}, hooks);
    if (c.closed) {
      ASSERT_TRUE(testpg::DatabaseDown(ctx_, database_, true));
    }
    auto got = Run(Operator(), "SELECT 1", false, std::nullopt, &server);
    if (c.closed) {
      ASSERT_TRUE(testpg::DatabaseDown(ctx_, database_, false));
    }
    ASSERT_EQ(got.index(), 2u);
    const api::Problem& p = std::get<2>(got).problem;
    EXPECT_EQ(p.status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(p.code, "database_unavailable");
      EXPECT_EQ(p.retry_after, api::kOverloadRetryAfter);
    } else {
      EXPECT_EQ(p.code, "internal_error");
      EXPECT_EQ(p.retry_after, std::nullopt);
    }
  }
  EXPECT_EQ(Ok(Run(Operator(), "SELECT 1")).rows.size(), 1u);
}

TEST_F(SqlConsoleTest, ConnectionFailuresAreInternalAndKeepTheSecretOut) {
  Hooks hooks;
  hooks.TenantDSN = [this](const std::string&, const std::string&) {
    auto port = std::string(std::getenv("STEERD_TEST_PG_PORT"));
    return std::pair{
        "postgres://" + tenant_.Slug + ":not-the-password@127.0.0.1:" + port + "/" + database_,
        database_};
  };
  Server wrong(pool_, Q(), Settings{}, hooks);
  EXPECT_EQ(ProblemOf(Run(Operator(), "SELECT 1", false, std::nullopt, &wrong)).first, 500);
  // A password the server keeps refusing is set again once, not in a loop,
  // for the tenant the request names.
  std::vector<std::pair<std::string, std::string>> restored;
  hooks.RestoreTenantPassword = [&](const Context&, const std::string& id,
                                    const std::string& slug) -> Status {
    restored.emplace_back(id, slug);
    return {};
  };
  Server retried(pool_, Q(), Settings{}, hooks);
  EXPECT_EQ(ProblemOf(Run(Operator(), "SELECT 1", false, std::nullopt, &retried)).first, 500);
  EXPECT_EQ(restored,
            (std::vector<std::pair<std::string, std::string>>{{tenant_.ID, tenant_.Slug}}));
  // The role's own name with a wrong password: a failure to restore it is
  // part of the answer, and neither carries the password.
  const std::string refused = "postgres://" + database_ +
                              ":not-the-password@127.0.0.1:" + std::getenv("STEERD_TEST_PG_PORT") +
                              "/" + database_;
  for (const bool restores : {true, false}) {
    int calls = 0;
    auto ran = tenantdb::RunConsoleStatement(ctx_, refused, "SELECT 1", false, 1,
                                             [&](const Context&) -> Status {
                                               ++calls;
                                               if (restores) return {};
                                               return Fail("check role: the server is gone");
                                             });
    ASSERT_FALSE(ran);
    const std::string& message = ran.error().Message();
    EXPECT_EQ(calls, 1);
    EXPECT_THAT(message, ::testing::HasSubstr("password authentication failed"));
    EXPECT_EQ(message.find("the server is gone") != std::string::npos, !restores) << message;
    EXPECT_EQ(message.find("not-the-password"), std::string::npos) << message;
    EXPECT_TRUE(ran.error().SqlState().empty());
  }
  auto errs = tenantdb::RunConsoleStatement(
      ctx_, "postgres://u:s3cret-pw@127.0.0.1:1/db?bogus_parameter=1", "SELECT 1", false, 1);
  ASSERT_FALSE(errs);
  EXPECT_EQ(errs.error().Message().find("s3cret-pw"), std::string::npos) << errs.error().Message();
  EXPECT_TRUE(errs.error().SqlState().empty());
}

}  // namespace
}  // namespace steerd::handlers::testing
