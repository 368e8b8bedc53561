// The walker against a real tenant database on the test server and two
// stand-in daemons, each accepting only tokens of its own key.
#include "backup/drill/walker.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/backup/live_tenant.h"
#include "support/backup/standin_daemon.h"
#include "support/pg/test_database.h"
#include "support/runtime/temp_dir.h"

namespace steerd::backup::drill {
namespace {

using steerd::testing::StandinDaemon;
using steerd::testing::TempDir;
using steerd::testing::WriteFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using backuptest::kLiveTenantSchema;

// The tests share one tenant database, so rows outlive the test that wrote them; a test that reads
// them truncates the three tables first and inserts its own. A test that only replaces the state
// reader needs no rows.
class DrillWalkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = testpg::TestDatabase::Create(testpg::kEmpty);
    // A failed fatal assertion leaves this function at once, so the schema is never run through a
    // null db_.
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    ASSERT_TRUE(Exec(kLiveTenantSchema));
  }
  static void TearDownTestSuite() { db_.reset(); }

  // Runs each ";"-separated statement (none of them holds a ";" itself).
  static ::testing::AssertionResult Exec(std::string_view sql) {
    auto pool = db_->Pool();
    if (!pool) return ::testing::AssertionFailure() << pool.error().Message();
    while (!sql.empty()) {
      // Without a further ";" find returns npos, which min turns into the length of the rest, so
      // the last statement needs no terminator.
      const size_t end = std::min(sql.find(';'), sql.size());
      const std::string_view one = sql.substr(0, end);
      // The cap keeps the cut inside the view. For "a;b" the first round drops two characters and
      // the second only one, which empties the view and ends the loop.
      sql.remove_prefix(std::min(end + 1, sql.size()));
      // A line break after the last ";" leaves a piece of nothing but blanks, which is not sent.
      if (one.find_first_not_of(" \n") == std::string_view::npos) continue;
      auto r = (*pool)->ExecContext(Context::Background(), one);
      if (!r) return ::testing::AssertionFailure() << r.error().Message();
    }
    return ::testing::AssertionSuccess();
  }

  // Without a reader of its own the walker falls back to reading the database. The DSN callback
  // holds this fixture's pointer, so the walker must not outlive the test.
  LiveWalker Walker(LiveWalker::StateReader state = {}) {
    return LiveWalker({.admin_dsn_for = [this](std::string_view database) -> Result<std::string> {
                         // Whatever database is asked for, the connection goes to the suite's one;
                         // the name is only kept, so that a test can check how it was formed from
                         // the slug.
                         asked_ = database;
                         return db_->DSN();
                       },
                       .state = std::move(state)});
  }

  static inline std::unique_ptr<testpg::TestDatabase> db_;
  std::string asked_;
};

TEST_F(DrillWalkerTest, PicksTheActiveEmployeeWhoSeesMost) {
  // Rows: id suffix, claims, created days ago, deleted, period start and end
  // in days from today (end empty: open).
  struct Employee {
    int id;
    std::string claims;
    int created_days_ago;
    bool deleted;
    // When open is set, ends is ignored and the period's end is stored as NULL.
    int starts, ends;
    bool open;
  };
  // The cases go down the order of preference one rule at a time. In the first, employee 1 is
  // deleted, 2 left yesterday and 3 starts tomorrow. In the second, two claims beat one although
  // that employee was created eight days later. In the last tie the larger id is inserted first,
  // so insertion order cannot give the right answer.
  struct Case {
    std::string name;
    std::vector<Employee> employees;
    int want_id;  // 0: the walk has no one to act as
    std::vector<std::string> want_claims;
  } cases[] = {
      {"nobody employed now",
       {{1, "{a,b,c}", 9, true, -5, 0, true},
        {2, "{a,b,c}", 9, false, -5, -1, false},
        {3, "{a,b,c}", 9, false, 1, 0, true}},
       0,
       {}},
      {"most claims first",
       {{1, "{a}", 9, false, -5, 0, true}, {2, "{x,y}", 1, false, -5, 5, false}},
       2,
       {"x", "y"}},
      {"then the earlier created",
       {{1, "{a}", 1, false, 0, 0, false}, {2, "{b}", 3, false, -5, 0, true}},
       2,
       {"b"}},
      {"then the smaller id",
       {{2, "{a}", 3, false, -5, 0, true}, {1, "{b}", 3, false, -5, 0, true}},
       1,
       {"b"}},
      {"no claims", {{1, "{}", 3, false, -5, 0, true}}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Employees of the case before would otherwise compete with this one's.
    ASSERT_TRUE(Exec("TRUNCATE employee, employment_period, audit_log"));
    for (const auto& e : c.employees) {
      // Padding to twelve digits makes a small number the last group of a valid UUID: 2 becomes
      // 000000000002.
      const std::string id = fmt::format("00000000-0000-0000-0000-{:012}", e.id);
      // Creation times are cut to the start of the day. Two inserts run at different moments, so
      // with a bare now() employees both "3 days old" would differ by a fraction and the tie on
      // the id would never be reached.
      ASSERT_TRUE(Exec(fmt::format(
          "INSERT INTO employee VALUES ('{}', '{}', date_trunc('day', now()) - interval '{} days', "
          "{});"
          "INSERT INTO employment_period VALUES ('{}', current_date + {}, {})",
          id, e.claims, e.created_days_ago, e.deleted ? "now()" : "NULL", id, e.starts,
          e.open ? "NULL" : fmt::format("current_date + {}", e.ends))));
    }
    // The slug has a capital and a space on purpose: the database name asked for is lower case,
    // with an underscore for the space.
    auto state = Walker().ReadLiveState(Context::Background(), {.slug = "Acme Co"});
    EXPECT_EQ(asked_, "vyr_t_acme_co");
    if (c.want_id == 0) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().Message(), "no active employee to walk as");
      continue;
    }
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(state->employee_id, fmt::format("00000000-0000-0000-0000-{:012}", c.want_id));
    EXPECT_EQ(state->claims, c.want_claims);
  }
}

TEST_F(DrillWalkerTest, ReadsTheChangesAfterTheDump) {
  // Rows 3 and 4 change the same contact, to show that repeated changes are reported once; row 5
  // brings in a second table.
  ASSERT_TRUE(Exec(
      "TRUNCATE employee, employment_period, audit_log;"
      "INSERT INTO employee VALUES ('00000000-0000-0000-0000-000000000001', '{a}', now(), NULL);"
      "INSERT INTO employment_period VALUES ('00000000-0000-0000-0000-000000000001', "
      "current_date, NULL);"
      "INSERT INTO audit_log VALUES (1, 'contact', 'c0'), (2, 'contact', 'c1'), "
      "(3, 'contact', 'c2'), (4, 'contact', 'c2'), (5, 'setting', 's1')"));
  // The limit itself is excluded: with 2, rows 1 and 2 belong to the dump and rows 3 to 5 came
  // after it, so c1 is not reported but c2 is.
  auto state = Walker().ReadLiveState(Context::Background(), {.slug = "acme", .audit_max_seq = 2});
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_THAT(state->changed_tables, ElementsAre("contact", "setting"));
  EXPECT_THAT(state->changed_row_ids, ElementsAre("c2", "s1"));

  // With the limit at the highest sequence number nothing is newer, which is an empty list and not
  // an error.
  state = Walker().ReadLiveState(Context::Background(), {.slug = "acme", .audit_max_seq = 5});
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_THAT(state->changed_tables, IsEmpty());

  // A DSN that cannot be had fails the read, and the cause is kept behind a prefix that names the
  // step.
  LiveWalker broken({.admin_dsn_for = [](std::string_view) -> Result<std::string> {
    return Fail("no admin server");
  }});
  auto failed = broken.ReadLiveState(Context::Background(), {.slug = "acme"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "live database dsn: no admin server");
}

TEST_F(DrillWalkerTest, ComparesTheDaemonsUnderTheLiveAllowance) {
  // The keys differ so that a token made with the wrong one is refused with 401 instead of passing
  // unnoticed.
  const std::string live_key(64, '1'), scratch_key(64, '2');
  TempDir live_dir, restored_dir;
  for (const auto* dir : {&live_dir, &restored_dir}) {
    WriteFixture(dir->path(), "/v1/contacts",
                 R"({"items":[{"id":"c1","name":"Ann"},{"id":"c2","name":"Bo"}]})");
    WriteFixture(dir->path(), "/v1/contacts/c1", R"({"id":"c1","name":"Ann"})");
  }
  // c2 was renamed on the live tenant after the dump.
  WriteFixture(live_dir.path(), "/v1/contacts",
               R"({"items":[{"id":"c1","name":"Ann"},{"id":"c2","name":"Bob"}]})");
  auto live = StandinDaemon::Start(live_dir.path(), {"-access-key", live_key});
  ASSERT_TRUE(live) << live.error().Message();
  auto restored = StandinDaemon::Start(restored_dir.path(), {"-access-key", scratch_key});
  ASSERT_TRUE(restored) << restored.error().Message();

  // Audit row 7 names c2, the contact whose name differs between the two daemons. Whether it
  // excuses the difference depends only on audit_max_seq below.
  ASSERT_TRUE(Exec(
      "TRUNCATE employee, employment_period, audit_log;"
      "INSERT INTO employee VALUES ('00000000-0000-0000-0000-000000000001', '{a}', now(), NULL);"
      "INSERT INTO employment_period VALUES ('00000000-0000-0000-0000-000000000001', "
      "current_date, NULL);"
      "INSERT INTO audit_log VALUES (7, 'contact', 'c2')"));
  // With audit_max_seq at 6, row 7 counts as a change after the dump, so Bo against Bob is allowed
  // for.
  WalkContext wc{.tenant_id = "t1",
                 .slug = "acme",
                 .live_endpoint = (*live)->endpoint(),
                 .scratch_endpoint = (*restored)->endpoint(),
                 .live_key = live_key,
                 .scratch_key = scratch_key,
                 .audit_max_seq = 6,
                 .dump_time_ms = 1'700'000'000'000};
  auto r = Walker().Walk(Context::Background(), wc);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Green()) << ::testing::PrintToString(r->unexplained);
  // The difference in c2 is counted as discounted, so it stays visible in the result even though
  // the walk is green.
  EXPECT_EQ(r->discounted, 1);
  EXPECT_EQ(r->served, 2);

  // Without the audit row the rename is unexplained.
  wc.audit_max_seq = 7;
  // Row 7 now lies within the dump, so the same difference between the same daemons has to be
  // reported, with the id of the item.
  r = Walker().Walk(Context::Background(), wc);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->unexplained, ElementsAre("GET /v1/contacts: 1 unexplained item diffs (c2)"));

  // A restored daemon under the live key would accept the live token; the
  // walk must not lean on that.
  wc.scratch_key = live_key;
  // The restored daemon still runs with the old scratch key, so a token made from the changed one
  // is refused. That shows the walk signs for the restored side with scratch_key.
  r = Walker().Walk(Context::Background(), wc);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Green());
  // Other paths may fail in the same way, so only this one entry is looked for.
  EXPECT_THAT(r->unexplained,
              ::testing::Contains("GET /v1/contacts: status 200 live, 401 restored"));

  // Nobody to act as: the walk ends before any request.
  ASSERT_TRUE(Exec("TRUNCATE employment_period"));
  // The employee row is still there; without a current employment period it is not enough to act
  // as that employee.
  r = Walker().Walk(Context::Background(), wc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no active employee to walk as");
}

TEST_F(DrillWalkerTest, AReplacementReaderSkipsTheDatabase) {
  // No DSN callback is given, so the only state this walker can get is from the reader, whose
  // error must come back unchanged.
  LiveWalker walker({.state = [](const Context&, const WalkContext&) -> Result<LiveState> {
    return Fail("state unavailable");
  }});
  // Endpoints and keys are left empty: the failing reader ends the walk before they are needed.
  auto r = walker.Walk(Context::Background(), {.slug = "acme"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "state unavailable");
}

}  // namespace
}  // namespace steerd::backup::drill
