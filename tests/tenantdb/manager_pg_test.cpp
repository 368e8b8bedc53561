// The manager against the throwaway PostgreSQL server (with its stand-in of
// the vector extension). Roles are global to a server and tests may run in
// parallel, so every test works on slugs of its own.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>
#include <random>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "dbx/conn.h"
#include "dbx/value.h"
#include "support/pg/test_database.h"
#include "tenantdb/manager.h"
#include "tenantdb/names.h"

namespace steerd::tenantdb {
namespace {

// Whether a stored SCRAM-SHA-256 verifier ("SCRAM-SHA-256$iter:salt$stored:server")
// belongs to the password.
bool VerifierMatches(const std::string& verifier, const std::string& password) {
  const std::string prefix = "SCRAM-SHA-256$";
  if (!verifier.starts_with(prefix)) return false;
  std::string rest = verifier.substr(prefix.size());
  // Base64 uses neither ':' nor '$', so the separators can be searched for directly. In
  // "4096:c2FsdA==$AAA=:BBB=" the marks stand at 4, 13 and 18: the iterations are "4096", the salt
  // is the 8 characters from 5 and the stored key the 4 from 14.
  size_t colon = rest.find(':'), dollar = rest.find('$'), colon2 = rest.rfind(':');
  if (colon == std::string::npos || dollar == std::string::npos || colon2 <= dollar) return false;
  int iterations = std::stoi(rest.substr(0, colon));
  auto salt = crypto::Base64Decode(rest.substr(colon + 1, dollar - colon - 1));
  auto stored = crypto::Base64Decode(rest.substr(dollar + 1, colon2 - dollar - 1));
  if (!salt || !stored) return false;
  unsigned char salted[32];
  // SCRAM's salted password is PBKDF2 with HMAC-SHA-256 over the verifier's own salt and iteration
  // count. The password goes in byte for byte; the SASLprep step PostgreSQL applies changes
  // nothing in printable ASCII.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt->data()),
                    static_cast<int>(salt->size()), iterations, EVP_sha256(), 32, salted);
  // The key is 32 raw bytes that may include zeros, hence the explicit length instead of a C
  // string.
  std::string client_key =
      crypto::HmacSha256(std::string_view(reinterpret_cast<const char*>(salted), 32), "Client Key");
  // The stored key is the hash of the client key, so equality here proves the password. The server
  // key after the last colon is not compared.
  return crypto::Sha256(client_key) == *stored;
}

// Gives each test its own settings, log and slugs on the shared server. Database and role names
// come from the slug alone, so tenant ids such as "tenant-7" may repeat between tests; the tenant
// id only goes into the derived password.
class TenantDBTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body but still run TearDown, which then finds
  // no slugs to drop.
  void SetUp() override {
    auto server = testpg::ServerDSN();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = *server;
    const char* port = std::getenv("STEERD_TEST_PG_PORT");
    ASSERT_TRUE(port && *port) << "STEERD_TEST_PG_PORT is not set";
    settings_.Cluster = "test";
    settings_.AdminDSN = server_;
    settings_.AppHost = std::string("127.0.0.1:") + port;
    settings_.Secret = "tenant-db-secret";
    settings_.Extensions = kTenantExtensions;
    // Collects what the managers log, in order. Tests compare the whole list, so an extra line
    // fails them as much as a missing one.
    settings_.Logger = [this](std::string_view line) { lines_.emplace_back(line); };
    std::random_device rd;
    // Process id and a random number below 1000000 keep parallel runs apart: "repair" becomes,
    // say, "repair-4711-52".
    suffix_ = std::to_string(getpid()) + "-" + std::to_string(rd() % 1000000);
  }

  // Runs after failed tests too. Dropping what the test already dropped succeeds quietly, and
  // errors are ignored because this is only cleaning up.
  void TearDown() override {
    for (const auto& slug : slugs_) (void)Mgr().DropDatabase(ctx_, "", slug);
  }

  // Built anew from settings_ on each call, so a test that changes the secret or the admin
  // connection string affects the next call without further steps.
  Manager Mgr() { return Manager(settings_); }

  // A slug of this test alone, dropped at its end.
  std::string Slug(const std::string& base) {
    // Recorded before the test creates anything, so that an ensure failing halfway is still
    // cleaned up.
    slugs_.push_back(base + "-" + suffix_);
    return slugs_.back();
  }

  // Null on failure, with the failure already recorded. Callers that go on to use the connection
  // should assert on it first. Where a refusal is the expected result, tests call
  // dbx::Conn::Connect directly, as this helper would fail them.
  std::unique_ptr<dbx::Conn> Connect(const std::string& dsn) {
    auto c = dbx::Conn::Connect(ctx_, dsn);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  // Opens a new session on each call. Used as *Admin() inside an expression, the session lives
  // until the end of that full expression, long enough for the query.
  std::unique_ptr<dbx::Conn> Admin(const std::string& database = "postgres") {
    auto dsn = Mgr().AdminDSNFor(database);
    EXPECT_TRUE(dsn);
    return Connect(*dsn);
  }

  // The first column of each row as text. A failed query is recorded as a test failure and gives
  // an empty list.
  std::vector<std::string> Column(dbx::Conn& c, const std::string& sql,
                                  const dbx::Params& args = {}) {
    std::vector<std::string> out;
    auto rows = c.QueryContext(ctx_, sql, args);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
    if (!rows) return out;
    for (int i = 0; i < rows->Size(); ++i) out.emplace_back(rows->At(i).Text(0));
    return out;
  }
  std::string One(dbx::Conn& c, const std::string& sql, const dbx::Params& args = {}) {
    auto col = Column(c, sql, args);
    return col.empty() ? "<none>" : col[0];
  }
  // The assertion returns from this helper only, so the calling test carries on after a failed
  // statement, with the failure recorded.
  void Exec(dbx::Conn& c, const std::string& sql) {
    auto r = c.ExecContext(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  std::string RolePasswordVerifier(const std::string& role) {
    // pg_authid is readable by superusers only, hence the administrator's session; pg_roles would
    // show the password masked.
    return One(*Admin(), "SELECT coalesce(rolpassword, '') FROM pg_authid WHERE rolname = $1",
               dbx::Args(role));
  }

  std::string server_;
  std::string suffix_;
  Settings settings_;
  // Tests clear this before the call they examine, to leave out the lines of their preparations.
  std::vector<std::string> lines_;
  std::vector<std::string> slugs_;
  // One deadline for the whole test, TearDown included, counted from the construction of the
  // fixture and not from each statement.
  Context ctx_ = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
};

TEST_F(TenantDBTest, EnsureProvidesDatabaseRoleExtensionsAndAWorkingRole) {
  std::string slug = Slug("Ensure");
  auto db = Mgr().EnsureDatabase(ctx_, "tenant-1", slug);
  ASSERT_TRUE(db) << db.error().Message();
  Names n = TenantNames(slug);
  EXPECT_EQ(db->DBName, n.database);
  EXPECT_EQ(db->Cluster, "test");
  EXPECT_FALSE(db->DirectDSN.empty());
  EXPECT_EQ(lines_, std::vector<std::string>{"reconcile: ensured tenant database " + n.database +
                                             " (role " + n.role + ") on test"});

  auto admin = Admin();
  EXPECT_EQ(One(*admin, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = $1",
                dbx::Args(n.database)),
            n.role);
  // The role may log in and nothing else: no superuser, no creating of databases or roles, no
  // inheritance, replication or bypass of row security. concat_ws prints booleans as t and f.
  EXPECT_EQ(One(*admin,
                "SELECT concat_ws(',', rolcanlogin, rolsuper, rolcreatedb, rolcreaterole, "
                "rolinherit, rolreplication, rolbypassrls) FROM pg_roles WHERE rolname = $1",
                dbx::Args(n.role)),
            "t,f,f,f,f,f,f");
  // The password reaches the server only as a verifier of the derived one.
  std::string verifier = RolePasswordVerifier(n.role);
  EXPECT_TRUE(VerifierMatches(verifier, RolePassword(settings_.Secret, "tenant-1"))) << verifier;

  // PostgreSQL puts plpgsql into a new database itself; the other four have to come from the
  // ensure.
  EXPECT_EQ(Column(*Admin(n.database), "SELECT extname FROM pg_extension ORDER BY extname"),
            (std::vector<std::string>{"btree_gist", "pg_trgm", "plpgsql", "unaccent", "vector"}));

  // The workload's own connection creates and uses tables, and may switch
  // off triggers for a restore.
  auto app = Connect(db->AppDSN);
  ASSERT_TRUE(app);
  Exec(*app, "CREATE TABLE notes (id int PRIMARY KEY, body text)");
  Exec(*app, "INSERT INTO notes VALUES (1, 'x')");
  // An ordinary role may set this parameter only with a granted right, so the statement fails if
  // the ensure left out that grant.
  Exec(*app, "SET session_replication_role = replica");
  EXPECT_EQ(One(*app, "SELECT current_user"), n.role);
  // The direct string has to lead to the same database, which the row just inserted through the
  // other one shows.
  auto direct = Connect(db->DirectDSN);
  ASSERT_TRUE(direct);
  EXPECT_EQ(One(*direct, "SELECT count(*) FROM notes"), "1");
}

TEST_F(TenantDBTest, EnsureAgainRepairsRoleAndExtensionsAndKeepsData) {
  std::string slug = Slug("repair");
  Names n = TenantNames(slug);
  auto first = Mgr().EnsureDatabase(ctx_, "tenant-2", slug);
  ASSERT_TRUE(first) << first.error().Message();
  {
    auto app = Connect(first->AppDSN);
    ASSERT_TRUE(app);
    Exec(*app, "CREATE TABLE kept (v int)");
    Exec(*app, "INSERT INTO kept VALUES (7)");
  }
  // Two kinds of drift at once, a foreign password and an extra right; the ensure has to undo
  // both, not merely find that the role exists.
  Exec(*Admin(), "ALTER ROLE " + n.role + " PASSWORD 'changed' CREATEDB");
  Exec(*Admin(n.database), "DROP EXTENSION unaccent");

  auto again = Mgr().EnsureDatabase(ctx_, "tenant-2", slug);
  ASSERT_TRUE(again) << again.error().Message();
  // The password depends only on the secret and the tenant id, so the same inputs give the same
  // connection strings and those handed out earlier stay valid.
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(
      VerifierMatches(RolePasswordVerifier(n.role), RolePassword(settings_.Secret, "tenant-2")));
  // The cast to text spells the boolean out as "false", where concat_ws gives "f".
  EXPECT_EQ(
      One(*Admin(), "SELECT rolcreatedb::text FROM pg_roles WHERE rolname = $1", dbx::Args(n.role)),
      "false");
  EXPECT_EQ(One(*Admin(n.database), "SELECT count(*) FROM pg_extension WHERE extname = 'unaccent'"),
            "1");
  EXPECT_EQ(One(*Admin(n.database), "SELECT v FROM kept"), "7");

  // A changed secret changes the password at the next ensure.
  settings_.Secret = "rotated";
  ASSERT_TRUE(Mgr().EnsureDatabase(ctx_, "tenant-2", slug));
  EXPECT_TRUE(VerifierMatches(RolePasswordVerifier(n.role), RolePassword("rotated", "tenant-2")));
}

// The console's repair after the role changed its own password: the derived
// password only, and never a role a deletion dropped meanwhile.
TEST_F(TenantDBTest, RestoringThePasswordSetsTheDerivedOneOnAnExistingRoleOnly) {
  std::string slug = Slug("restore");
  Names n = TenantNames(slug);
  auto db = Mgr().EnsureDatabase(ctx_, "tenant-7", slug);
  ASSERT_TRUE(db) << db.error().Message();
  Exec(*Admin(), "ALTER ROLE " + n.role + " PASSWORD 'chosen inside'");
  EXPECT_FALSE(dbx::Conn::Connect(ctx_, db->AppDSN));

  // Leaves out the line of the ensure, so that the comparison below sees the repair's alone.
  lines_.clear();
  ASSERT_TRUE(Mgr().RestoreRolePassword(ctx_, "tenant-7", slug));
  EXPECT_TRUE(
      VerifierMatches(RolePasswordVerifier(n.role), RolePassword(settings_.Secret, "tenant-7")));
  EXPECT_TRUE(Connect(db->AppDSN));
  EXPECT_EQ(lines_, std::vector<std::string>{"tenantdb: role " + n.role +
                                             " refused its derived password, which is set again"});

  ASSERT_TRUE(Mgr().DropDatabase(ctx_, "tenant-7", slug));
  auto gone = Mgr().RestoreRolePassword(ctx_, "tenant-7", slug);
  ASSERT_FALSE(gone);
  // SQLSTATE 42704 is undefined_object: the repair alters a role and does not create one. The
  // count below confirms that no role came back.
  EXPECT_EQ(gone.error().SqlState(), "42704") << gone.error().Message();
  EXPECT_EQ(One(*Admin(), "SELECT count(*) FROM pg_roles WHERE rolname = $1", dbx::Args(n.role)),
            "0");
}

// The connection string aimed at another database of the same server.
std::string AimedAt(const std::string& dsn, const std::string& own, const std::string& other) {
  // The slash and the question mark anchor the whole database name, so a name that is part of
  // another, or appears as the user, does not match: "/a?x=1" with own "a" and other "b" becomes
  // "/b?x=1". The string must therefore have a query part. Without a match the failure is recorded
  // and the string returned unchanged.
  std::string out = dsn;
  const std::string path = "/" + own + "?";
  size_t at = out.find(path);
  EXPECT_NE(at, std::string::npos) << dsn;
  if (at != std::string::npos) out.replace(at, path.size(), "/" + other + "?");
  return out;
}

TEST_F(TenantDBTest, OnlyTheOwnerConnectsToATenantDatabase) {
  std::string alpha_slug = Slug("alpha"), beta_slug = Slug("beta");
  auto alpha = Mgr().EnsureDatabase(ctx_, "tenant-alpha", alpha_slug);
  ASSERT_TRUE(alpha) << alpha.error().Message();
  auto beta = Mgr().EnsureDatabase(ctx_, "tenant-beta", beta_slug);
  ASSERT_TRUE(beta) << beta.error().Message();
  // Signs in as alpha's role but asks for beta's database, and gives "connected" or the SQLSTATE
  // of the refusal.
  auto intrude = [&] {
    auto c = dbx::Conn::Connect(ctx_, AimedAt(alpha->AppDSN, alpha->DBName, beta->DBName));
    return c ? std::string("connected") : c.error().SqlState();
  };
  // PostgreSQL grants CONNECT on a new database to PUBLIC by default, so "false" here means the
  // ensure took it away.
  auto public_connect = [&](const std::string& db) {
    return One(*Admin(), "SELECT has_database_privilege('public', $1, 'CONNECT')::text",
               dbx::Args(db));
  };
  // 42501 is insufficient_privilege, so the refusal concerns the right to connect and not the
  // password or a missing database.
  EXPECT_EQ(intrude(), "42501");
  EXPECT_EQ(public_connect(alpha->DBName), "false");
  EXPECT_EQ(public_connect(beta->DBName), "false");

  // A database made before the right was taken loses it at the next ensure.
  Exec(*Admin(), "GRANT CONNECT ON DATABASE " + beta->DBName + " TO PUBLIC");
  // Shows that this grant alone opens the door, and so that the refusals before and after rest on
  // its absence.
  EXPECT_EQ(intrude(), "connected");
  ASSERT_TRUE(Mgr().EnsureDatabase(ctx_, "tenant-beta", beta_slug));
  EXPECT_EQ(intrude(), "42501");
  EXPECT_EQ(public_connect(beta->DBName), "false");
  // Taking the right from PUBLIC must not shut out the owner.
  auto own = Connect(beta->AppDSN);
  ASSERT_TRUE(own);
  EXPECT_EQ(One(*own, "SELECT current_database()"), beta->DBName);
}

TEST_F(TenantDBTest, EnsureGivesTheOwnerItsWayBackIn) {
  std::string slug = Slug("lockout");
  Names n = TenantNames(slug);
  auto db = Mgr().EnsureDatabase(ctx_, "tenant-7", slug);
  ASSERT_TRUE(db) << db.error().Message();
  // What the tenant's own role may do to its database, through the SQL
  // console or its workload, from its own database or from another one it
  // may connect to. (The test server trusts every sign-in, so a changed
  // password locks nobody out here; the repair of the password is above.)
  struct Lockout {
    // The database the session is opened in, and the statement it runs there.
    std::string from, sql;
  };
  // PostgreSQL refuses to disallow connections to the database a session is in, so that case
  // starts from "postgres". It also keeps superusers out, so its repair has to come from another
  // database, while a limit of 0 or a revoked CONNECT does not stop a superuser.
  const Lockout lockouts[] = {
      {n.database, "ALTER DATABASE " + n.database + " CONNECTION LIMIT 0"},
      {"postgres", "ALTER DATABASE " + n.database + " ALLOW_CONNECTIONS false"},
      {n.database, "REVOKE CONNECT ON DATABASE " + n.database + " FROM " + n.role},
  };
  for (const auto& [from, sql] : lockouts) {
    {
      // Where the case starts from the tenant's own database, the name is replaced by itself and
      // the string stays as it was.
      auto app = Connect(AimedAt(db->AppDSN, n.database, from));
      ASSERT_TRUE(app) << sql;
      Exec(*app, sql);
    }
    EXPECT_FALSE(dbx::Conn::Connect(ctx_, db->AppDSN)) << sql;
    auto again = Mgr().EnsureDatabase(ctx_, "tenant-7", slug);
    ASSERT_TRUE(again) << sql << ": " << again.error().Message();
    auto app = dbx::Conn::Connect(ctx_, db->AppDSN);
    ASSERT_TRUE(app) << sql << ": " << app.error().Message();
    EXPECT_EQ(One(**app, "SELECT current_user"), n.role);
  }
  // A template database cannot be dropped; the ensure makes it plain again.
  Exec(*Connect(db->AppDSN), "ALTER DATABASE " + n.database + " IS_TEMPLATE true");
  ASSERT_TRUE(Mgr().EnsureDatabase(ctx_, "tenant-7", slug));
  auto dropped = Mgr().DropDatabase(ctx_, "tenant-7", slug);
  EXPECT_TRUE(dropped) << dropped.error().Message();
}

TEST_F(TenantDBTest, EnsureRefusesADatabaseOfAnotherOwner) {
  std::string slug = Slug("foreign");
  Names n = TenantNames(slug);
  // Without an OWNER clause the database belongs to the user who creates it, which is the
  // "postgres" in the expected message.
  Exec(*Admin(), "CREATE DATABASE " + n.database);  // owned by the administrative user
  auto db = Mgr().EnsureDatabase(ctx_, "tenant-3", slug);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(), "check database: database " + n.database +
                                      " is owned by postgres, not by role " + n.role);
  // A refused ensure must not log the line that reports success.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(TenantDBTest, LongSlugsSharingTheirHeadGetDistinctDatabases) {
  // PostgreSQL cuts identifiers to 63 bytes. With 57 letters, a 4-character ending and the suffix,
  // these slugs are longer than that, so their names have to be shortened and still differ.
  std::string head(57, 'l');
  std::string one = Slug(head + "-one"), two = Slug(head + "-two");
  auto a = Mgr().EnsureDatabase(ctx_, "tenant-a", one);
  ASSERT_TRUE(a) << a.error().Message();
  auto b = Mgr().EnsureDatabase(ctx_, "tenant-b", two);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_NE(a->DBName, b->DBName);
  for (const auto& [db, role] :
       {std::pair{a->DBName, TenantNames(one).role}, std::pair{b->DBName, TenantNames(two).role}}) {
    // Each database belongs to the role of its own slug, so the two tenants do not end up sharing
    // one.
    EXPECT_EQ(One(*Admin(), "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = $1",
                  dbx::Args(db)),
              role);
  }
}

TEST_F(TenantDBTest, ResetEmptiesAndDropRemovesRepeatedly) {
  std::string slug = Slug("reset");
  Names n = TenantNames(slug);
  auto db = Mgr().EnsureDatabase(ctx_, "tenant-4", slug);
  ASSERT_TRUE(db) << db.error().Message();
  // PostgreSQL does not drop a database while sessions are connected to it, unless they are ended.
  auto held = Connect(db->AppDSN);  // a session the reset must force out
  ASSERT_TRUE(held);
  Exec(*held, "CREATE TABLE gone (v int)");

  auto reset = Mgr().ResetDatabase(ctx_, "tenant-4", slug);
  ASSERT_TRUE(reset) << reset.error().Message();
  // The reset returns the same names and strings, so a workload can keep its configuration.
  EXPECT_EQ(*reset, *db);
  EXPECT_EQ(One(*Admin(n.database), "SELECT count(*) FROM pg_tables WHERE tablename = 'gone'"),
            "0");
  // The new database has its extensions again: the four of the settings and plpgsql.
  EXPECT_EQ(One(*Admin(n.database), "SELECT count(*) FROM pg_extension"), "5");

  lines_.clear();
  for (int i = 0; i < 2; ++i) {
    auto st = Mgr().DropDatabase(ctx_, "tenant-4", slug);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // The repeat finds nothing to drop and says nothing.
  EXPECT_EQ(lines_, std::vector<std::string>{"reconcile: dropped database " + n.database +
                                             " (role " + n.role + ")"});
  EXPECT_EQ(
      One(*Admin(), "SELECT count(*) FROM pg_database WHERE datname = $1", dbx::Args(n.database)),
      "0");
  EXPECT_EQ(One(*Admin(), "SELECT count(*) FROM pg_roles WHERE rolname = $1", dbx::Args(n.role)),
            "0");
}

// What a half-done earlier drop or an operator's hand left behind: the log
// names only what this drop removed.
TEST_F(TenantDBTest, DropLogsOnlyWhatItRemoved) {
  // Which of the two objects exist before the drop, and the line expected for that state; an empty
  // line stands for no logging at all.
  struct Case {
    std::string name;
    bool database, role;
    std::string line;  // with {db} and {role} for the names
  };
  for (const auto& c : std::vector<Case>{
           {"role", false, true, "reconcile: dropped role {role} (no database {db})"},
           {"database", true, false, "reconcile: dropped database {db} (no role {role})"},
           {"none", false, false, ""},
       }) {
    SCOPED_TRACE(c.name);
    std::string slug = Slug("leftover-" + c.name);
    Names n = TenantNames(slug);
    if (c.role) Exec(*Admin(), "CREATE ROLE " + dbx::QuoteIdentifier(n.role));
    if (c.database) Exec(*Admin(), "CREATE DATABASE " + dbx::QuoteIdentifier(n.database));
    // Also removes what the previous case's drop logged, since all cases share one fixture.
    lines_.clear();
    auto st = Mgr().DropDatabase(ctx_, "tenant-5", slug);
    ASSERT_TRUE(st) << st.error().Message();
    std::vector<std::string> want;
    if (!c.line.empty()) {
      std::string line = c.line;
      // The lengths 4 and 6 are those of "{db}" and "{role}". A template that isn't empty must
      // contain both, or replace throws on the position find returns.
      line.replace(line.find("{db}"), 4, n.database);
      line.replace(line.find("{role}"), 6, n.role);
      want.push_back(line);
    }
    EXPECT_EQ(lines_, want);
    EXPECT_EQ(
        One(*Admin(), "SELECT count(*) FROM pg_database WHERE datname = $1", dbx::Args(n.database)),
        "0");
    EXPECT_EQ(One(*Admin(), "SELECT count(*) FROM pg_roles WHERE rolname = $1", dbx::Args(n.role)),
              "0");
  }
}

TEST_F(TenantDBTest, TenantsEnsuredAndDroppedAtOnceDoNotTripOverSharedGrants) {
  // API requests drop tenants while the reconcile worker ensures others;
  // all of them touch the one grant list of session_replication_role.
  std::vector<std::string> slugs;
  // Slug appends to a shared list, so the slugs are all made here, before any thread starts.
  for (int i = 0; i < 6; ++i) slugs.push_back(Slug("par" + std::to_string(i)));
  // Round 0 ensures all six tenants at once and round 1 drops them at once. PostgreSQL can fail
  // concurrent changes of one catalog row with "tuple concurrently updated", which must not reach
  // the callers.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<Status>> runs;
    for (const auto& slug : slugs) {
      // The async policy forces real threads, where the default could run the calls one after
      // another. slug and round are captured by value because the loops move on while the threads
      // run.
      runs.push_back(std::async(std::launch::async, [this, slug, round]() -> Status {
        Manager m = Mgr();
        if (round == 1) return m.DropDatabase(ctx_, "t", slug);
        auto db = m.EnsureDatabase(ctx_, "t", slug);
        if (!db) return Fail(db.error());
        return {};
      }));
    }
    for (auto& r : runs) {
      // Waits for each run, so a round is over before the next begins; the check is not fatal, so
      // one failure does not hide the others.
      Status st = r.get();
      EXPECT_TRUE(st) << st.error().Message();
    }
  }
}

TEST_F(TenantDBTest, AdminConnectionStringWithoutHostLogsTheMissingDirectEndpoint) {
  // The same server in key=value form, which names no URL host.
  const char* port = std::getenv("STEERD_TEST_PG_PORT");
  ASSERT_TRUE(port);
  settings_.AdminDSN =
      std::string("host=127.0.0.1 port=") + port + " user=postgres dbname=postgres";
  std::string slug = Slug("nohost");
  auto db = Mgr().EnsureDatabase(ctx_, "tenant-5", slug);
  ASSERT_TRUE(db) << db.error().Message();
  // A missing direct endpoint is not an error: the ensure succeeds with an empty string and says
  // so in the log.
  EXPECT_EQ(db->DirectDSN, "");
  // The first line is the usual report of the ensured database; the fatal check keeps the index
  // below within range.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1], "reconcile: no direct endpoint derivable from the tenant admin DSN, so " +
                           db->DBName +
                           " gets no VYR_DB_DIRECT and its archives stay CSV-only, which cannot "
                           "be restored");
}

TEST_F(TenantDBTest, MCPDatabaseTakesAnyOneLinePassword) {
  // Quotes and the backslash mean something in SQL literals, and spaces or quotes in connection
  // strings. The password has to survive both the statement that sets it and the string that is
  // returned.
  const std::string password = "it's \"quoted\" \\ and long";
  auto dsn = Mgr().EnsureMCPDatabase(ctx_, password);
  ASSERT_TRUE(dsn) << dsn.error().Message();
  auto mcp = Connect(*dsn);
  ASSERT_TRUE(mcp);
  EXPECT_EQ(One(*mcp, "SELECT current_user || '@' || current_database()"), "vyr_mcp@vyr_mcp");
  Exec(*mcp, "CREATE TABLE gateway_state (k text)");
  // The server has to hold a verifier of the plain password, not of an escaped form of it.
  EXPECT_TRUE(VerifierMatches(RolePasswordVerifier("vyr_mcp"), password));
  EXPECT_EQ(One(*Admin(), "SELECT has_database_privilege('public', 'vyr_mcp', 'CONNECT')::text"),
            "false");
  // This database has a fixed name and is not among slugs_, so TearDown does not drop it and the
  // test has to. The session opened above is still connected at this point.
  ASSERT_TRUE(Mgr().ResetMCPDatabase(ctx_));
  EXPECT_EQ(One(*Admin(), "SELECT count(*) FROM pg_roles WHERE rolname = 'vyr_mcp'"), "0");
}

// Adds three tables chained by foreign keys, session to file to run, so that the order in which
// rows are loaded matters.
class ImportRecordTest : public TenantDBTest {
 protected:
  // The tenant's own bookkeeping tables, as its daemon creates them.
  void CreateTables(dbx::Conn& app) {
    Exec(app, "CREATE TABLE import_session (id text PRIMARY KEY, label text, started bigint)");
    Exec(app,
         "CREATE TABLE import_file (id text PRIMARY KEY, session_id text NOT NULL "
         "REFERENCES import_session(id), path text)");
    Exec(app,
         "CREATE TABLE import_run (id text PRIMARY KEY, file_id text NOT NULL "
         "REFERENCES import_file(id), status text)");
  }
  // One line per run with its file and session, ordered so that two states can be compared. A
  // missing label shows as "-"; sessions or files without a run do not appear.
  std::vector<std::string> Content(dbx::Conn& c) {
    return Column(c,
                  "SELECT s.id || '/' || coalesce(s.label, '-') || '/' || f.id || '/' || r.status "
                  "FROM import_run r JOIN import_file f ON f.id = r.file_id "
                  "JOIN import_session s ON s.id = f.session_id ORDER BY r.id");
  }
};

TEST_F(ImportRecordTest, RoundTripsThroughAPromote) {
  std::string slug = Slug("import");
  auto db = Mgr().EnsureDatabase(ctx_, "tenant-6", slug);
  ASSERT_TRUE(db) << db.error().Message();
  auto app = Connect(db->AppDSN);
  ASSERT_TRUE(app);
  CreateTables(*app);
  // The doubled quote and the NULL are there to check that quoting and missing values survive the
  // capture and the restore.
  Exec(*app, "INSERT INTO import_session VALUES ('s1', 'Spring ''24', 10), ('s2', NULL, 11)");
  Exec(*app, "INSERT INTO import_file VALUES ('f1', 's1', '/a.csv'), ('f2', 's2', '/b.csv')");
  Exec(*app, "INSERT INTO import_run VALUES ('r1', 'f1', 'done'), ('r2', 'f2', 'failed')");
  auto before = Content(*app);
  app.reset();

  auto record = Mgr().CaptureImportRecord(ctx_, "tenant-6", slug);
  ASSERT_TRUE(record) << record.error().Message();
  // Parents come before children, the order in which rows can be inserted without breaking the
  // foreign keys.
  ASSERT_EQ(record->Tables.size(), 3u);
  EXPECT_EQ(record->Tables[0].Name, "import_session");
  EXPECT_EQ(record->Tables[1].Name, "import_file");
  EXPECT_EQ(record->Tables[2].Name, "import_run");

  // The promote replaces the database; the daemon recreates its tables.
  auto fresh = Mgr().ResetDatabase(ctx_, "tenant-6", slug);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  app = Connect(fresh->AppDSN);
  ASSERT_TRUE(app);
  CreateTables(*app);
  auto empty = Mgr().CaptureImportRecord(ctx_, "tenant-6", slug);
  ASSERT_TRUE(empty);
  // Rows is JSON text; a table without rows is still captured, as an empty array.
  for (const auto& t : empty->Tables) EXPECT_EQ(t.Rows, "[]") << t.Name;

  auto st = Mgr().RestoreImportRecord(ctx_, "tenant-6", slug, *record);
  ASSERT_TRUE(st) << st.error().Message();
  // Both sides read "s1/Spring '24/f1/done" and "s2/-/f2/failed".
  EXPECT_EQ(Content(*app), before);
  // Content shows a NULL label and a literal "-" alike, so the NULL is checked on its own.
  EXPECT_EQ(One(*app, "SELECT count(*) FROM import_session WHERE label IS NULL"), "1");

  // Restoring empty tables leaves them empty.
  ASSERT_TRUE(Mgr().RestoreImportRecord(ctx_, "tenant-6", slug, *empty));
  // Two sessions were there before this restore, so the zero shows that a restore replaces the
  // rows and does not add to them.
  EXPECT_EQ(One(*app, "SELECT count(*) FROM import_session"), "0");
}

TEST_F(ImportRecordTest, AFailingRowRollsTheWholeRestoreBack) {
  std::string slug = Slug("rollback");
  auto db = Mgr().EnsureDatabase(ctx_, "tenant-7", slug);
  ASSERT_TRUE(db) << db.error().Message();
  auto app = Connect(db->AppDSN);
  ASSERT_TRUE(app);
  CreateTables(*app);
  Exec(*app, "INSERT INTO import_session VALUES ('s1', 'kept', 1)");
  Exec(*app, "INSERT INTO import_file VALUES ('f1', 's1', '/kept.csv')");
  Exec(*app, "INSERT INTO import_run VALUES ('r1', 'f1', 'done')");
  auto before = Content(*app);

  // The session s9 can be loaded and import_file has no rows, so the failure comes only at the
  // last table, whose run names a file that does not exist.
  reconcile::ImportRecord bad{{{"import_session", R"([{"id":"s9","label":"new"}])"},
                               {"import_file", "[]"},
                               {"import_run", R"([{"id":"r9","file_id":"missing"}])"}}};
  auto st = Mgr().RestoreImportRecord(ctx_, "tenant-7", slug, bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("load import_run: ")) << st.error().Message();
  // 23503 is foreign_key_violation; the prefix checked above tells which table was being loaded.
  EXPECT_EQ(st.error().SqlState(), "23503");
  // The failure came after the earlier tables had been handled, so the old rows are there only if
  // the whole restore is one transaction.
  EXPECT_EQ(Content(*app), before);
}

}  // namespace
}  // namespace steerd::tenantdb
