#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dbx/dsn.h"
#include "dbx/pool.h"
#include "dbx/transient.h"
#include "support/pg/database_test.h"

namespace steerd::dbx {
namespace {

using namespace std::chrono_literals;

class TransientTest : public testpg::DatabaseTest<testpg::kEmpty> {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (!db_) return;
    auto pool = db_->Pool();
    ASSERT_TRUE(pool);
    ASSERT_TRUE((*pool)->ExecContext(Context::Background(),
                                     "CREATE TABLE item (id TEXT PRIMARY KEY, code VARCHAR(3))"));
  }

  // The failure of a statement the test expects to fail.
  Error Failure(Pool& pool, const Context& ctx, std::string_view sql, const Params& args = {}) {
    auto r = pool.ExecContext(ctx, sql, args);
    EXPECT_FALSE(r) << sql;
    return r ? Error("no failure") : r.error();
  }

  void AllowConnections(bool allow) {
    auto server = testpg::ServerDSN();
    ASSERT_TRUE(server);
    auto admin = Conn::Connect(ctx_, *server);
    ASSERT_TRUE(admin);
    ASSERT_TRUE((*admin)->ExecContext(
        ctx_,
        "ALTER DATABASE " + db_->Name() + " WITH ALLOW_CONNECTIONS " + (allow ? "true" : "false")));
  }
};

// What the server says about the statement itself comes again on every try.
TEST_F(TransientTest, RefusalsOfTheStatementArePermanent) {
  auto pool = Pool::Create(db_->DSN(), {2, 2, {}, {}});
  ASSERT_TRUE(pool);
  ASSERT_TRUE((*pool)->ExecContext(ctx_, "INSERT INTO item VALUES ('a', 'x')"));
  struct Case {
    std::string name;
    std::string sql;
    Params args;
    std::string state;
  } cases[] = {
      {"invalid UTF-8", "UPDATE item SET code = $1", Args(std::string("\xC3")), "22021"},
      {"value too long", "UPDATE item SET code = $1", Args(std::string("abcd")), "22001"},
      {"constraint", "INSERT INTO item VALUES ('a', 'y')", {}, "23505"},
      {"syntax", "UPDATE item SETT code = 'z'", {}, "42601"},
  };
  for (const auto& c : cases) {
    const Error err = Failure(**pool, ctx_, c.sql, c.args);
    EXPECT_EQ(err.SqlState(), c.state) << c.name << ": " << err.Message();
    EXPECT_FALSE(Transient(err)) << c.name << ": " << err.Message();
  }
}

TEST_F(TransientTest, AnOutageABusyPoolAndPassingConflictsAreTransient) {
  auto pool = Pool::Create(db_->DSN(), {1, 1, {}, {}});
  ASSERT_TRUE(pool);

  // Serialization failures and deadlocks, as the server reports them.
  for (std::string state : {"40001", "40P01", "55P03", "57014"}) {
    const Error err =
        Failure(**pool, ctx_,
                "DO $$BEGIN RAISE EXCEPTION 'passing' USING ERRCODE = '" + state + "'; END$$");
    EXPECT_EQ(err.SqlState(), state);
    EXPECT_TRUE(Transient(err)) << err.Message();
  }

  // Every connection in use: the wait for one runs out.
  {
    auto held = (*pool)->Acquire(ctx_);
    ASSERT_TRUE(held);
    const Error err = Failure(**pool, Context::WithTimeout(ctx_, 200ms), "SELECT 1");
    EXPECT_TRUE(Transient(err)) << err.Message();
  }

  // The session ends under the statement (a restart, an administrator).
  {
    auto lease = (*pool)->Acquire(ctx_);
    ASSERT_TRUE(lease);
    auto pid = lease->QueryRowContext(ctx_, "SELECT pg_backend_pid()");
    ASSERT_TRUE(pid);
    int64_t backend = 0;
    ASSERT_TRUE(pid->Scan(backend));
    auto other = Pool::Create(db_->DSN(), {1, 1, {}, {}});
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->ExecContext(ctx_, "SELECT pg_terminate_backend($1)", Args(backend)));
    auto r = lease->ExecContext(ctx_, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Transient(r.error())) << r.error().Message();
  }

  // The database takes no connections for a while.
  AllowConnections(false);
  auto fresh = Pool::Create(db_->DSN(), {1, 1, {}, {}});
  ASSERT_TRUE(fresh);
  const Error refused = Failure(**fresh, ctx_, "SELECT 1");
  AllowConnections(true);
  EXPECT_TRUE(Transient(refused)) << refused.Message();
  EXPECT_TRUE((*fresh)->ExecContext(ctx_, "SELECT 1"));
}

// A connection the server may take once it is back is an outage its caller
// waits out; one it refuses for good (a wrong password, a missing database)
// is not.
TEST_F(TransientTest, ConnectionsTheServerMayTakeLaterAreUnavailable) {
  auto missing = WithDatabase(db_->DSN(), "steerd_no_such_database");
  ASSERT_TRUE(missing);
  struct Case {
    std::string name;
    std::string dsn;
    bool unavailable;
    std::function<void(bool)> around = [](bool) {};
  } cases[] = {
      {"nothing listens", "host=127.0.0.1 port=1 dbname=x user=x", true},
      {"the database takes no connections for a while", db_->DSN(), true,
       [&](bool before) { AllowConnections(!before); }},
      // A later key of the key=value form wins.
      {"a wrong password", db_->DSN() + " user=steerd_nobody password=wrong", false},
      {"no such database", *missing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.around(true);
    auto conn = Conn::Connect(ctx_, c.dsn);
    c.around(false);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Is(ErrorKind::kUnavailable), c.unavailable) << conn.error().Message();
  }
}

}  // namespace
}  // namespace steerd::dbx
