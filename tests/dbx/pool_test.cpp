/*
 * Exercises the connection pool, its transactions and its result rows against a live PostgreSQL
 * server. The table item is created once for the suite and shared, so tests that leave rows in it
 * delete them at the end. Each test builds its own pool from limits given in the order open
 * connections, idle connections, idle time and lifetime, then works through the pool, a
 * transaction or a leased connection. Results are judged by returned errors, cell values and the
 * pool's Stats counters.
 */
#include "dbx/pool.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "dbx/tx.h"
#include "support/pg/database_test.h"

namespace steerd::dbx {
namespace {

using namespace std::chrono_literals;

class PoolTest : public testpg::DatabaseTest<testpg::kEmpty> {
 protected:
  // A static method hides the base version instead of overriding it, so the base has to be called
  // by hand, and before db_ is used.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (!db_) return;
    auto pool = db_->Pool();
    ASSERT_TRUE(pool);
    ASSERT_TRUE((*pool)->ExecContext(
        Context::Background(), "CREATE TABLE item (id TEXT PRIMARY KEY, n BIGINT, note TEXT)"));
  }

  // A pool of its own with the given limits, so limits never leak between tests.
  static std::shared_ptr<Pool> MakePool(PoolConfig config) {
    auto pool = Pool::Create(db_->DSN(), config);
    EXPECT_TRUE(pool) << pool.error().Message();
    return *pool;
  }
};

TEST_F(PoolTest, ParametersAndValuesRoundTripWithNulls) {
  auto pool = MakePool({4, 4, {}, {}});
  // One statement writes both rows. -9000000000 does not fit in 32 bits, so it needs the 64-bit
  // path, and both nullopt and an empty optional must arrive as NULL. The quoted text must be
  // stored as data and not run.
  auto n = pool->ExecContext(ctx_, "INSERT INTO item VALUES ($1, $2, $3), ($4, $5, $6)",
                             Args("a", int64_t{-9000000000}, std::nullopt, "b",
                                  std::optional<int64_t>{}, std::string("x'; DROP TABLE item;--")));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  // The server computes n IS NULL itself, which confirms that a NULL was really stored and not
  // just read back as one.
  auto rows = pool->QueryContext(ctx_, "SELECT id, n, note, n IS NULL FROM item ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->Size(), 2);
  std::string id;
  std::optional<int64_t> num;
  std::optional<std::string> note;
  bool null_n = false;
  ASSERT_TRUE(rows->At(0).Scan(id, num, note, null_n));
  EXPECT_EQ(id, "a");
  EXPECT_EQ(num, -9000000000);
  EXPECT_FALSE(note.has_value());
  EXPECT_FALSE(null_n);
  // The variables are reused on purpose: num still holds -9000000000 from the first row, so the
  // scan has to clear it.
  ASSERT_TRUE(rows->At(1).Scan(id, num, note, null_n));
  EXPECT_FALSE(num.has_value());
  EXPECT_EQ(note, "x'; DROP TABLE item;--");
  EXPECT_TRUE(null_n);

  // A NULL into a non-optional target and a wrong target count are scan errors.
  int64_t plain = 0;
  EXPECT_FALSE(rows->At(1).Scan(id, plain, note, null_n));
  EXPECT_FALSE(rows->At(0).Scan(id));
  ASSERT_TRUE(pool->ExecContext(ctx_, "DELETE FROM item"));
}

// Every cell form a result can hold, read into every target type, through
// Scan (the quick path) and Get (the checked one), which must agree.
TEST_F(PoolTest, CellsReadByTargetType) {
  auto pool = MakePool({1, 1, {}, {}});
  const std::map<std::string, std::optional<std::string>> cells = {
      {"nul", std::nullopt},
      {"empty", ""},
      {"word", "x y"},
      {"zero", "0"},
      {"mzero", "-0"},
      {"lead", "0005"},
      {"i64min", "-9223372036854775808"},
      {"i64max", "9223372036854775807"},
      {"over", "9223372036854775808"},
      {"under", "-9223372036854775809"},
      {"plus", "+5"},
      {"minus", "-"},
      {"space", " 5"},
      {"trail", "5 "},
      {"i32over", "2147483648"},
      {"i32min", "-2147483648"},
      {"t", "t"},
      {"tt", "true"},
      {"f", "f"},
      {"ff", "false"},
      {"yes", "yes"},
  };
  // Reads the named cell through both paths into T, starting from seed;
  // nullopt when the read fails.
  auto both = [&]<typename T>(const std::string& name, T seed) -> std::optional<T> {
    // The cast to text makes the server send the string back unchanged, so the parsing under test
    // is the client's. The alias puts the cell's name into the error text checked below.
    auto row = pool->QueryRowContext(ctx_, fmt::format("SELECT $1::text AS {}", name),
                                     Params{cells.at(name)});
    EXPECT_TRUE(row) << name;
    if (!row) return std::nullopt;
    // Both targets start from the same seed, so comparing them after a failed read also shows that
    // the two paths left them in the same state.
    T scanned = seed;
    T got = seed;
    Status via_scan = row->Scan(scanned);
    Status via_get = row->Get(0, got);
    EXPECT_EQ(via_scan.has_value(), via_get.has_value()) << name;
    EXPECT_EQ(scanned, got) << name;
    if (!via_get) {
      EXPECT_NE(via_get.error().Message().find("column " + name + ":"), std::string::npos)
          << via_get.error().Message();
      // A disagreement between the paths was already reported above; this guard keeps error() from
      // being called on a success.
      if (!via_scan) {
        EXPECT_EQ(via_scan.error().Message(), via_get.error().Message());
      }
      return std::nullopt;
    }
    return got;
  };
  using OptText = std::optional<std::string>;
  using OptInt = std::optional<int64_t>;
  // Two levels of optional are in play: the outer one is empty when the read failed, the inner one
  // when the cell was NULL. A NULL read into a plain string therefore fails, while read into an
  // optional it succeeds and clears the seed.
  EXPECT_EQ(both("nul", std::string("seed")), std::nullopt);
  EXPECT_EQ(both("nul", OptText("seed")), std::optional<OptText>(OptText()));
  EXPECT_EQ(both("empty", std::string("seed")), "");
  EXPECT_EQ(both("empty", OptText()), OptText(""));
  EXPECT_EQ(both("word", OptText("seed")), OptText("x y"));
  EXPECT_EQ(both("nul", int64_t{7}), std::nullopt);
  EXPECT_EQ(both("nul", OptInt(7)), std::optional<OptInt>(OptInt()));
  // Empty text is not NULL, so even an optional integer refuses it instead of becoming empty.
  EXPECT_EQ(both("empty", int64_t{7}), std::nullopt);
  EXPECT_EQ(both("empty", OptInt()), std::nullopt);
  // The seed 7 differs from the expected numbers, so a read that reports success without writing
  // would be noticed.
  EXPECT_EQ(both("zero", int64_t{7}), 0);
  EXPECT_EQ(both("mzero", int64_t{7}), 0);
  EXPECT_EQ(both("lead", int64_t{7}), 5);
  EXPECT_EQ(both("i64min", int64_t{7}), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(both("i64max", OptInt()), OptInt(std::numeric_limits<int64_t>::max()));
  // Integer parsing is strict: one past either 64-bit limit, a leading plus, a lone minus and a
  // space on either side all fail, and an optional target does not soften that.
  for (auto name : {"over", "under", "plus", "minus", "space", "trail", "word"}) {
    EXPECT_EQ(both(name, int64_t{7}), std::nullopt) << name;
    EXPECT_EQ(both(name, OptInt()), std::nullopt) << name;
  }
  // 2147483648 is one more than a 32-bit integer can hold and must fail instead of wrapping;
  // -2147483648 is the smallest that fits.
  EXPECT_EQ(both("i32over", int32_t{7}), std::nullopt);
  EXPECT_EQ(both("i32min", int32_t{7}), std::numeric_limits<int32_t>::min());
  // Each seed here is the opposite of the expected answer, so an untouched target cannot pass.
  // PostgreSQL takes "yes" as boolean input, but this reader does not.
  EXPECT_EQ(both("t", false), true);
  EXPECT_EQ(both("tt", false), true);
  EXPECT_EQ(both("f", true), false);
  EXPECT_EQ(both("ff", true), false);
  EXPECT_EQ(both("yes", false), std::nullopt);
  EXPECT_EQ(both("nul", false), std::nullopt);

  // A failing column stops the scan there: the targets before it are
  // filled, those after it keep what they held, and the error names it.
  auto three = pool->QueryRowContext(ctx_, "SELECT 'a' AS first, 'b' AS second, 'c' AS third");
  ASSERT_TRUE(three);
  std::string first;
  int64_t second = 7;
  std::string third = "kept";
  Status st = three->Scan(first, second, third);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "column second: cannot read \"b\" as an integer");
  EXPECT_EQ(first, "a");
  EXPECT_EQ(second, 7);
  EXPECT_EQ(third, "kept");
}

// A list of ids in binary form is the same array the server reads from
// its text; only canonical UUID text is taken for it.
TEST_F(PoolTest, UuidListsArriveAsTheArrayOfTheirText) {
  auto pool = MakePool({1, 1, {}, {}});
  // The last list names one id in both upper and lower case. Its expected cardinality of 4 shows
  // that duplicates are kept, and the comparison shows that letter case does not matter.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"0190f7a4-58d1-7c3e-9a2b-00000000000a"},
      {"0190F7A4-58D1-7C3E-9A2B-00000000000B", "00000000-0000-0000-0000-000000000000",
       "ffffffff-ffff-ffff-ffff-ffffffffffff", "0190f7a4-58d1-7c3e-9a2b-00000000000b"},
  };
  for (const auto& ids : lists) {
    auto binary = UuidList(ids);
    ASSERT_TRUE(binary);
    EXPECT_TRUE(binary->Binary());
    std::string text = "{";
    // The comma is added only once something follows the opening brace: ids a and b give {a,b},
    // and an empty list gives {}.
    for (const auto& id : ids) text += (text.size() > 1 ? "," : "") + id;
    text += "}";
    // The same list goes out once in binary and once as an array literal, so the server's own
    // reading of the text is the reference.
    auto row = pool->QueryRowContext(
        ctx_, "SELECT $1::uuid[] = $2::uuid[], cardinality($1::uuid[])", Params{*binary, text});
    ASSERT_TRUE(row) << row.error().Message();
    bool same = false;
    int64_t n = -1;
    ASSERT_TRUE(row->Scan(same, n));
    EXPECT_TRUE(same) << text;
    EXPECT_EQ(n, static_cast<int64_t>(ids.size()));
  }
  // PostgreSQL itself accepts the first two forms, with braces and without dashes, but the
  // conversion does not. The others are one digit short, end in a letter that is not hexadecimal,
  // or are empty. Each follows a good id, so one bad entry must refuse the whole list.
  for (const char* odd :
       {"{0190f7a4-58d1-7c3e-9a2b-00000000000a}", "0190f7a458d17c3e9a2b00000000000a",
        "0190f7a4-58d1-7c3e-9a2b-00000000000", "0190f7a4-58d1-7c3e-9a2b-00000000000g", ""}) {
    EXPECT_FALSE(UuidList({"0190f7a4-58d1-7c3e-9a2b-00000000000a", odd})) << odd;
  }
}

TEST_F(PoolTest, ServerErrorsKeepTheirSqlState) {
  auto pool = MakePool({2, 2, {}, {}});
  ASSERT_TRUE(pool->ExecContext(ctx_, "INSERT INTO item (id) VALUES ('dup')"));
  auto again = pool->ExecContext(ctx_, "INSERT INTO item (id) VALUES ('dup')");
  ASSERT_FALSE(again);
  // Two layers of added context must hide neither the SQLSTATE nor the server's text, so an error
  // can still be classified after it was wrapped on the way up.
  Error wrapped = again.error().Wrap("insert item").Wrap("outer");
  EXPECT_TRUE(IsUniqueViolation(wrapped));
  EXPECT_EQ(wrapped.SqlState(), "23505");
  EXPECT_NE(wrapped.Message().find("duplicate key value"), std::string::npos);

  auto syntax = pool->QueryContext(ctx_, "SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().SqlState(), "42601");

  // For a single-row query, finding nothing is an error of its own kind and not an empty row.
  auto none = pool->QueryRowContext(ctx_, "SELECT id FROM item WHERE id = $1", Args("nope"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::kNoRows));
  ASSERT_TRUE(pool->ExecContext(ctx_, "DELETE FROM item"));
}

TEST_F(PoolTest, TransactionsCommitRollBackAndRefuseAfterFailure) {
  auto pool = MakePool({2, 2, {}, {}});
  {
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO item (id) VALUES ('kept')"));
    ASSERT_TRUE((*tx)->Commit(ctx_));
    // A committed transaction refuses further work, even a statement that would succeed on its
    // own.
    EXPECT_FALSE((*tx)->ExecContext(ctx_, "SELECT 1"));
  }
  {
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO item (id) VALUES ('dropped')"));
    // Ends without commit: rolled back.
  }
  {
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO item (id) VALUES ('lost')"));
    // The first block committed 'kept', so this insert breaks the primary key and puts the
    // transaction into the failed state.
    EXPECT_FALSE((*tx)->ExecContext(ctx_, "INSERT INTO item (id) VALUES ('kept')"));
    // PostgreSQL answers COMMIT in a failed transaction by rolling back without raising an error,
    // so success here would hide that 'lost' was never stored.
    auto commit = (*tx)->Commit(ctx_);
    EXPECT_FALSE(commit) << "a failed transaction must not report a commit";
  }
  {
    // The second option makes the transaction read-only. The server enforces it, and the insert
    // below fails with 25006.
    auto tx = pool->Begin(ctx_, {IsolationLevel::kSerializable, true});
    ASSERT_TRUE(tx) << tx.error().Message();
    auto level = (*tx)->QueryRowContext(ctx_, "SHOW transaction_isolation");
    ASSERT_TRUE(level);
    EXPECT_EQ(level->Text(0), "serializable");
    auto write = (*tx)->ExecContext(ctx_, "INSERT INTO item (id) VALUES ('ro')");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().SqlState(), "25006");
  }
  auto rows = pool->QueryContext(ctx_, "SELECT id FROM item ORDER BY id");
  ASSERT_TRUE(rows);
  // Only the committed row is left: 'dropped' went when its transaction left scope, 'lost' with
  // the failed one, and 'ro' was refused.
  ASSERT_EQ(rows->Size(), 1);
  EXPECT_EQ(rows->At(0).Text(0), "kept");
  // Every connection came back clean and reusable.
  EXPECT_EQ(pool->Stats().in_use, 0);
  ASSERT_TRUE(pool->ExecContext(ctx_, "DELETE FROM item"));
}

TEST_F(PoolTest, ContextCancelsARunningStatement) {
  auto pool = MakePool({1, 1, {}, {}});
  auto short_ctx = Context::WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto slow = pool->ExecContext(short_ctx, "SELECT pg_sleep(10)");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrorKind::kDeadline)) << slow.error().Message();
  // The limit is far below the ten seconds of sleep, so the statement must have been cut off and
  // not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The one connection is usable again afterwards.
  auto next = pool->QueryRowContext(ctx_, "SELECT 1");
  ASSERT_TRUE(next) << next.error().Message();

  auto cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  auto refused = pool->ExecContext(cancelled, "SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kCanceled));
}

// A request's context bounds each of its statements, waiting for a
// connection included; the work cut off is cancelled on the server, and the
// next statement has the whole bound again. Only the wait for a connection
// is an overload: a statement that ran long, or waited on a lock with its
// connection in hand, is not.
TEST_F(PoolTest, AStatementTimeoutBoundsEachStatementOfItsContext) {
  auto pool = MakePool({2, 2, {}, {}});
  const auto bound = 300ms;
  const Context request = Context::WithStatementTimeout(Context::Background(), bound);
  auto locker = pool->Begin(ctx_);
  ASSERT_TRUE(locker) << locker.error().Message();
  // This lock mode conflicts even with plain reads, so the SELECT on item in the cases below
  // blocks until the rollback after the loop.
  ASSERT_TRUE((*locker)->ExecContext(ctx_, "LOCK TABLE item IN ACCESS EXCLUSIVE MODE"));
  // The calls return different result types; reducing each to a Status lets all cases share one
  // function signature.
  auto outcome = [](const auto& r) -> Status {
    if (!r) return Fail(r.error());
    return {};
  };
  // The locker holds one of the two connections; this holds the other.
  const auto with_both_leased = [&](const std::function<Status()>& run) {
    // run is captured by copy because the returned function outlives the argument it was made
    // from. The lease lives until run has returned, which keeps the pool exhausted for the whole
    // call.
    return [&, run]() -> Status {
      auto lease = pool->Acquire(ctx_);
      if (!lease) return outcome(lease);
      return run();
    };
  };
  struct Case {
    const char* name;
    std::function<Status()> run;
    bool overloaded;
  } cases[] = {
      {"a slow statement",
       [&] { return outcome(pool->ExecContext(request, "SELECT pg_sleep(10)")); }, false},
      {"a statement behind a lock",
       [&] {
         return outcome(pool->QueryContext(request, "SELECT count(*) FROM item WHERE n = $1",
                                           Args(int64_t{1})));
       },
       false},
      {"a statement in a transaction",
       [&] {
         // Begin and the sleep are each bounded on their own. The transaction ends with this
         // scope, so its connection is free again for the next case.
         auto tx = pool->Begin(request);
         if (!tx) return outcome(tx);
         return outcome((*tx)->ExecContext(request, "SELECT pg_sleep(10)"));
       },
       false},
      {"waiting for a connection",
       with_both_leased([&] { return outcome(pool->ExecContext(request, "SELECT 1")); }), true},
      {"waiting for a connection to begin",
       with_both_leased([&] { return outcome(pool->Begin(request)); }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto st = c.run();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::kDeadline)) << st.error().Message();
    // An error can match two kinds at once: each case is a deadline, and those that waited for a
    // connection are an overload as well.
    EXPECT_EQ(st.error().Is(ErrorKind::kOverloaded), c.overloaded) << st.error().Message();
    EXPECT_NE(st.error().Message().find("statement timeout (300 ms)"), std::string::npos)
        << st.error().Message();
    // The 20 ms of slack tolerates timers that fire slightly early.
    EXPECT_GE(took, bound - 20ms);
    EXPECT_LT(took, 3s);
  }
  ASSERT_TRUE((*locker)->Rollback(ctx_));
  // Each statement has the whole bound; the connections are usable again.
  for (int i = 0; i < 3; ++i) {
    // Three sleeps of 200 ms make 600 ms, twice the bound. If the context had one budget for all
    // its statements, the second round would already exceed 300 ms.
    auto r = pool->ExecContext(request, "SELECT pg_sleep(0.2)");
    EXPECT_TRUE(r) << r.error().Message();
  }
  // The bound is the request's only: a background context has none.
  EXPECT_TRUE(pool->ExecContext(ctx_, "SELECT pg_sleep(0.4)"));
}

TEST_F(PoolTest, OpenLimitMakesCallersWait) {
  auto pool = MakePool({2, 2, {}, {}});
  auto a = pool->Acquire(ctx_);
  auto b = pool->Acquire(ctx_);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool->Stats().open, 2);
  // Both connections are leased and stay so, which means this call can only wait until its 150 ms
  // are over.
  auto waited = pool->Acquire(Context::WithTimeout(Context::Background(), 150ms));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrorKind::kDeadline));
  EXPECT_TRUE(waited.error().Is(ErrorKind::kOverloaded)) << waited.error().Message();
  EXPECT_NE(waited.error().Message().find("no database connection came free in "),
            std::string::npos)
      << waited.error().Message();
  // A caller that gave up, or whose time was up before it asked, did not
  // find the pool overloaded.
  auto gave_up = Context::WithCancel(Context::Background());
  // The cancel arrives while Acquire is expected to be blocked already, so it has to wake a waiter
  // and not just be noticed on entry.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    gave_up.Cancel();
  });
  auto canceled = pool->Acquire(gave_up);
  // Joined before the assertions, because a fatal one returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(ErrorKind::kCanceled)) << canceled.error().Message();
  EXPECT_FALSE(canceled.error().Is(ErrorKind::kOverloaded)) << canceled.error().Message();
  auto late = pool->Acquire(
      Context::WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1ms));
  ASSERT_FALSE(late);
  EXPECT_FALSE(late.error().Is(ErrorKind::kOverloaded)) << late.error().Message();

  // ctx_ sets no short limit here, so the waiting Acquire below depends on this release to go on.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    a->Release();
  });
  auto c = pool->Acquire(ctx_);
  releaser.join();
  ASSERT_TRUE(c) << c.error().Message();
  // Still two: the waiter was served from the released place, and no third connection was opened.
  EXPECT_EQ(pool->Stats().open, 2);
  EXPECT_GE(pool->Stats().waits, 2);
}

TEST_F(PoolTest, ManyThreadsShareASmallPool) {
  // Eight threads compete for three connections, and only one may stay idle, so waiting, closing
  // and reconnecting can all happen under load.
  auto pool = MakePool({3, 1, {}, {}});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each request has its own number: thread 3 in round 5 sends 305 and expects 610. A row
        // that reached the wrong thread would therefore be counted as a failure.
        auto r = pool->QueryRowContext(ctx_, "SELECT $1::bigint * 2", Args(t * 100 + i));
        int64_t v = 0;
        if (!r || !r->Scan(v) || v != (t * 100 + i) * 2) ++failures;
        // Sampled while other threads take and return connections, so the open limit has to hold
        // during the work and not just after it.
        if (pool->Stats().open > 3) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(pool->Stats().idle, 1);
}

TEST_F(PoolTest, IdleLimitIdleTimeAndLifetime) {
  {
    auto pool = MakePool({4, 0, {}, {}});
    ASSERT_TRUE(pool->Ping(ctx_));
    EXPECT_EQ(pool->Stats().open, 0) << "MaxIdleConns 0 keeps no idle connection";
  }
  {
    auto pool = MakePool({2, 5, {}, {}});  // idle limit lowered to the open limit
    auto a = pool->Acquire(ctx_);
    auto b = pool->Acquire(ctx_);
    ASSERT_TRUE(a && b);
    a->Release();
    b->Release();
    EXPECT_EQ(pool->Stats().idle, 2);
  }
  {
    auto pool = MakePool({4, 4, 150ms, {}});
    ASSERT_TRUE(pool->Ping(ctx_));
    EXPECT_EQ(pool->Stats().idle, 1);
    // No statement runs between the ping and the check, so expiry must not depend on later
    // queries. The sleep is four times the idle time.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(pool->Stats().open, 0) << "the idle connection outlived its idle time";
  }
  {
    auto pool = MakePool({4, 4, {}, 200ms});
    // The backend's process id stands for the session: the same id means the same connection was
    // used again.
    auto pid = [&] {
      auto r = pool->QueryRowContext(ctx_, "SELECT pg_backend_pid()");
      return r ? std::string(r->Text(0)) : std::string();
    };
    std::string first = pid();
    // This call has to come within the 200 ms lifetime to get the first connection back; the sleep
    // that follows outlasts it.
    EXPECT_EQ(pid(), first);
    std::this_thread::sleep_for(400ms);
    EXPECT_NE(pid(), first) << "a connection past its lifetime is replaced";
  }
}

TEST_F(PoolTest, ConnectionsTheServerClosedAreNotHandedOut) {
  auto pool = MakePool({2, 2, {}, {}});
  // The connection goes back to the pool once the row is read, so the pool is holding it idle when
  // the server ends it.
  auto pid = pool->QueryRowContext(ctx_, "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid);
  // The kill comes from a connection outside the pool, because through the pool it could run on
  // the very session it is meant to end.
  auto admin = Conn::Connect(ctx_, db_->DSN());
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*admin)->ExecContext(ctx_, "SELECT pg_terminate_backend($1::int)",
                                    Args(std::string(pid->Text(0)))));
  // The server runs on this machine: wait until the backend process has
  // exited (gone, or a zombie), since only then is its socket closed; it
  // leaves the server's own views a moment earlier than that.
  const std::string status_file = "/proc/" + std::string(pid->Text(0)) + "/status";
  // Waits at most 1000 times 10 ms, about ten seconds in all.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream status(status_file);
    std::string line;
    // A status file that cannot be opened means the process is gone.
    bool exited = !status;
    while (!exited && std::getline(status, line)) {
      if (line.starts_with("State:")) exited = line.find('Z') != std::string::npos;
    }
    if (exited) break;
    std::this_thread::sleep_for(10ms);
  }
  // The test does not retry, so the pool itself has to notice the dead connection and replace it
  // before running the statement.
  auto next = pool->QueryRowContext(ctx_, "SELECT 1");
  EXPECT_TRUE(next) << next.error().Message();
}

TEST_F(PoolTest, QuotedIdentifiersNameOddDatabases) {
  EXPECT_EQ(QuoteIdentifier("plain"), "\"plain\"");
  // A double quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
  // early.
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  auto pool = MakePool({1, 1, {}, {}});
  std::string odd = "odd \"name\"; DROP";
  ASSERT_TRUE(pool->ExecContext(ctx_, "CREATE TABLE " + QuoteIdentifier(odd) + " (x INT)"));
  // to_regclass parses its argument as an identifier, so the name must be quoted even though it
  // travels as a parameter. It yields NULL when there is no such table.
  auto found =
      pool->QueryRowContext(ctx_, "SELECT to_regclass($1) IS NOT NULL", Args(QuoteIdentifier(odd)));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Text(0), "t");
}

TEST_F(PoolTest, ClosedPoolRefusesWork) {
  auto pool = MakePool({2, 2, {}, {}});
  auto lease = pool->Acquire(ctx_);
  ASSERT_TRUE(lease);
  // The lease is still held here. Closing refuses new work at once, and the leased connection must
  // be closed when it is released instead of going back to idle.
  pool->Close();
  EXPECT_FALSE(pool->Ping(ctx_));
  lease->Release();
  EXPECT_EQ(pool->Stats().open, 0);
}

}  // namespace
}  // namespace steerd::dbx
