// Statements with parameters run from a per-connection prepared form; these
// tests look at the server's own list of a session's prepared statements.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "dbx/conn.h"
#include "dbx/pool.h"
#include "support/pg/database_test.h"

namespace steerd::dbx {
namespace {

using namespace std::chrono_literals;

class PreparedTest : public testpg::DatabaseTest<testpg::kEmpty> {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    auto c = Conn::Connect(ctx_, db_->DSN());
    ASSERT_TRUE(c) << c.error().Message();
    conn_ = std::move(*c);
  }

  // What the session holds prepared, oldest first. The query has no
  // parameters, so it is never prepared itself.
  std::vector<std::string> Prepared() {
    std::vector<std::string> out;
    auto rows = conn_->QueryContext(
        ctx_, "SELECT statement FROM pg_prepared_statements ORDER BY prepare_time, name");
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    for (int i = 0; i < rows->Size(); ++i) out.emplace_back(rows->At(i).Text(0));
    return out;
  }

  void Exec(std::string_view sql) {
    auto r = conn_->ExecContext(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  std::unique_ptr<Conn> conn_;
};

// Every cell of a result as text, with NULL spelled apart from any text.
std::vector<std::vector<std::string>> Cells(const Rows& rows) {
  std::vector<std::vector<std::string>> out;
  for (int i = 0; i < rows.Size(); ++i) {
    Row row = rows.At(i);
    std::vector<std::string> cells;
    for (int c = 0; c < row.Columns(); ++c) {
      cells.push_back(row.IsNull(c) ? "<null>" : std::string(row.Text(c)));
    }
    out.push_back(std::move(cells));
  }
  return out;
}

// A long list of ids is planned for itself each time, so its statement is
// never kept prepared; a short one runs from the prepared form. Both answer.
TEST_F(PreparedTest, ALongIdListIsPlannedForItselfAndAShortOneIsPrepared) {
  const std::string sql = "SELECT count(*), count(DISTINCT id) FROM unnest($1::uuid[]) AS u(id)";
  auto count = [&](size_t n) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(fmt::format("0190f7a4-58d1-7c3e-9a2b-{:012x}", i));
    auto list = UuidList(ids);
    EXPECT_TRUE(list);
    EXPECT_EQ(list->PlannedWithValue(), n >= kLongList);
    auto row = conn_->QueryRowContext(ctx_, sql, Params{*list});
    EXPECT_TRUE(row) << row.error().Message();
    int64_t all = -1, distinct = -1;
    if (row) {
      EXPECT_TRUE(row->Scan(all, distinct));
    }
    EXPECT_EQ(all, static_cast<int64_t>(n));
    EXPECT_EQ(distinct, static_cast<int64_t>(n));
  };
  count(kLongList);
  EXPECT_TRUE(Prepared().empty());
  count(kLongList - 1);
  EXPECT_EQ(Prepared(), std::vector<std::string>{sql});
  // Once the short list has prepared it, a long one still plans for itself.
  count(kLongList * 10);
  EXPECT_EQ(Prepared(), std::vector<std::string>{sql});
}

TEST_F(PreparedTest, RepeatedStatementsReuseOnePreparedFormWithTheSameResults) {
  Exec("CREATE TABLE note (id TEXT PRIMARY KEY, n BIGINT, body TEXT)");
  const std::string insert = "INSERT INTO note VALUES ($1, $2, $3)";
  auto one = conn_->ExecContext(ctx_, insert, Args("a", int64_t{-9000000000}, std::nullopt));
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, 1);
  ASSERT_TRUE(conn_->ExecContext(ctx_, insert, Args("b", std::optional<int64_t>{}, "it's")));
  ASSERT_TRUE(conn_->ExecContext(ctx_, insert, Args("c", 3, "")));
  EXPECT_EQ(Prepared(), std::vector<std::string>{insert});

  // The same rows read with parameters (prepared) and as literal text
  // (unprepared) are cell for cell the same, NULLs included.
  const std::string select = "SELECT id, n, body, n IS NULL FROM note WHERE id <> $1 ORDER BY id";
  auto literal = conn_->QueryContext(
      ctx_, "SELECT id, n, body, n IS NULL FROM note WHERE id <> 'none' ORDER BY id");
  ASSERT_TRUE(literal) << literal.error().Message();
  for (int round = 0; round < 3; ++round) {
    auto rows = conn_->QueryContext(ctx_, select, Args("none"));
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(Cells(*rows), Cells(*literal));
    EXPECT_EQ(rows->At(0).ColumnName(3), "?column?");
  }
  EXPECT_EQ(
      Cells(*literal),
      (std::vector<std::vector<std::string>>{
          {"a", "-9000000000", "<null>", "f"}, {"b", "<null>", "it's", "t"}, {"c", "3", "", "f"}}));

  // A NULL parameter binds as NULL on every run of the prepared form.
  for (const Param& p : {Param{}, Param{"b"}, Param{}}) {
    auto r = conn_->QueryRowContext(ctx_, "SELECT count(*) FROM note WHERE id = $1 OR $1 IS NULL",
                                    Params{p});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Text(0), p ? "1" : "3");
  }
  // Affected-row counts come through the prepared form too.
  auto updated = conn_->ExecContext(ctx_, "UPDATE note SET n = $1 WHERE id <> $2", Args(7, "a"));
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 2);
  auto again = conn_->ExecContext(ctx_, "UPDATE note SET n = $1 WHERE id <> $2", Args(8, "zz"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 3);
  EXPECT_EQ(Prepared().size(), 4u) << "one prepared form per text; plain statements none";
}

TEST_F(PreparedTest, PreparedFormsOutliveARolledBackTransactionAndServeThePool) {
  Exec("BEGIN");
  ASSERT_TRUE(conn_->QueryRowContext(ctx_, "SELECT $1::int", Args(1)));
  Exec("ROLLBACK");
  auto r = conn_->QueryRowContext(ctx_, "SELECT $1::int", Args(2));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Text(0), "2");
  EXPECT_EQ(Prepared().size(), 1u);

  // A pooled connection goes back with its prepared forms and keeps them.
  auto pool = Pool::Create(db_->DSN(), PoolConfig{1, 1, {}, {}});
  ASSERT_TRUE(pool);
  for (int i = 0; i < 5; ++i) {
    auto v = (*pool)->QueryRowContext(ctx_, "SELECT $1::int * 2", Args(i));
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->Text(0), std::to_string(i * 2));
  }
  auto held = (*pool)->QueryRowContext(ctx_, "SELECT count(*) FROM pg_prepared_statements");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Text(0), "1");
  EXPECT_EQ((*pool)->Stats().open, 1);
}

TEST_F(PreparedTest, ChangedTableShapeIsRecoveredOutsideTransactionsOnly) {
  Exec("CREATE TABLE shape (a INT)");
  Exec("INSERT INTO shape VALUES (1)");
  const std::string star = "SELECT * FROM shape WHERE a = $1";
  auto first = conn_->QueryContext(ctx_, star, Args(1));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->At(0).Columns(), 1);

  Exec("ALTER TABLE shape ADD COLUMN b TEXT DEFAULT 'x'");
  auto wider = conn_->QueryContext(ctx_, star, Args(1));
  ASSERT_TRUE(wider) << wider.error().Message();
  EXPECT_EQ(Cells(*wider), (std::vector<std::vector<std::string>>{{"1", "x"}}));
  EXPECT_EQ(Prepared(), std::vector<std::string>{star}) << "the outdated form was released";

  // Inside a transaction the failure is the transaction's: reported, not
  // retried, and the next run after the rollback succeeds.
  Exec("ALTER TABLE shape ADD COLUMN c INT DEFAULT 5");
  Exec("BEGIN");
  auto in_tx = conn_->QueryContext(ctx_, star, Args(1));
  ASSERT_FALSE(in_tx);
  EXPECT_EQ(in_tx.error().SqlState(), "0A000");
  EXPECT_TRUE(conn_->InFailedTransaction());
  Exec("ROLLBACK");
  auto widest = conn_->QueryContext(ctx_, star, Args(1));
  ASSERT_TRUE(widest) << widest.error().Message();
  EXPECT_EQ(Cells(*widest), (std::vector<std::vector<std::string>>{{"1", "x", "5"}}));
  EXPECT_EQ(Prepared(), std::vector<std::string>{star});
}

TEST_F(PreparedTest, ResetSessionIsRecoveredWithoutRunningAStatementTwice) {
  Exec("CREATE TABLE hit (n INT)");
  const std::string insert = "INSERT INTO hit VALUES ($1)";
  const std::string other = "SELECT $1::text";
  ASSERT_TRUE(conn_->ExecContext(ctx_, insert, Args(1)));
  ASSERT_TRUE(conn_->QueryRowContext(ctx_, other, Args("x")));
  EXPECT_EQ(Prepared().size(), 2u);

  Exec("DISCARD ALL");
  EXPECT_TRUE(Prepared().empty());
  auto n = conn_->ExecContext(ctx_, insert, Args(2));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  auto v = conn_->QueryRowContext(ctx_, other, Args("y"));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Text(0), "y");
  EXPECT_EQ(Prepared().size(), 2u);

  // A reset seen inside a transaction fails that transaction once.
  Exec("DEALLOCATE ALL");
  Exec("BEGIN");
  auto in_tx = conn_->ExecContext(ctx_, insert, Args(3));
  ASSERT_FALSE(in_tx);
  EXPECT_EQ(in_tx.error().SqlState(), "26000");
  EXPECT_TRUE(conn_->InFailedTransaction());
  Exec("ROLLBACK");
  ASSERT_TRUE(conn_->ExecContext(ctx_, insert, Args(4)));
  auto rows = conn_->QueryContext(ctx_, "SELECT n FROM hit ORDER BY n");
  ASSERT_TRUE(rows);
  EXPECT_EQ(Cells(*rows), (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"4"}}));
  EXPECT_EQ(Prepared(), std::vector<std::string>{insert});
}

TEST_F(PreparedTest, FailuresKeepTheErrorsOfTheUnpreparedPath) {
  Exec("CREATE TABLE typed (n INT PRIMARY KEY)");
  struct Case {
    std::string sql;
    Params args;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"SELEC $1", Args(1), "42601"},
      {"SELECT missing FROM typed WHERE n = $1", Args(1), "42703"},
      {"SELECT $1::int", Args("abc"), "22P02"},
      {"SELECT 1 / $1::int", Args(0), "22012"},
      {"INSERT INTO typed VALUES ($1), ($1)", Args(1), "23505"},
  };
  for (const auto& c : cases) {
    // Twice: a failed prepare leaves nothing behind, a failed run keeps the form.
    for (int round = 0; round < 2; ++round) {
      auto r = conn_->QueryContext(ctx_, c.sql, c.args);
      ASSERT_FALSE(r) << c.sql;
      EXPECT_EQ(r.error().SqlState(), c.code) << c.sql << ": " << r.error().Message();
    }
  }
  // A refused prepare reads exactly as the same text run without parameters.
  auto prepared = conn_->QueryContext(ctx_, "SELEC $1", Args(1));
  auto plain = conn_->QueryContext(ctx_, "SELEC $1");
  ASSERT_FALSE(prepared);
  ASSERT_FALSE(plain);
  EXPECT_EQ(prepared.error().Message(), plain.error().Message());
  EXPECT_EQ(Prepared().size(), 3u) << "only texts that parsed are kept";

  // In a failed transaction every statement fails alike, cached or not.
  Exec("BEGIN");
  ASSERT_FALSE(conn_->QueryContext(ctx_, "SELECT 1 / $1::int", Args(0)));
  for (const char* sql : {"SELECT 1 / $1::int", "SELECT $1::bigint + 1"}) {
    auto r = conn_->QueryContext(ctx_, sql, Args(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().SqlState(), "25P02") << sql;
  }
  Exec("ROLLBACK");
  auto ok = conn_->QueryRowContext(ctx_, "SELECT 1 / $1::int", Args(1));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Text(0), "1");
}

TEST_F(PreparedTest, TextWithANulIsRefusedNotShortened) {
  Exec("CREATE TABLE texts (t TEXT)");
  auto r = conn_->QueryContext(ctx_, "INSERT INTO texts VALUES ($1)",
                               Args(std::string("before\0after", 12)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kValidation)) << r.error().Message();
  auto rows = conn_->QueryContext(ctx_, "SELECT t FROM texts");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(Cells(*rows).empty());
}

TEST_F(PreparedTest, ContextStillCancelsAPreparedStatement) {
  const std::string sleep = "SELECT pg_sleep($1::float8)";
  ASSERT_TRUE(conn_->ExecContext(ctx_, sleep, Args("0")));
  auto short_ctx = Context::WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto slow = conn_->ExecContext(short_ctx, sleep, Args("10"));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrorKind::kDeadline)) << slow.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(conn_->Reusable());
  ASSERT_TRUE(conn_->ExecContext(ctx_, sleep, Args("0")));
  EXPECT_EQ(Prepared(), std::vector<std::string>{sleep});

  auto cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  auto refused = conn_->ExecContext(cancelled, "SELECT $1::int", Args(1));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kCanceled));

  // A prepare cut short (it waits for a table another session locked) leaves
  // the server's side unknown; the session starts over cleanly afterwards.
  Exec("CREATE TABLE locked (a INT)");
  auto other = Conn::Connect(ctx_, db_->DSN());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->ExecContext(ctx_, "BEGIN"));
  ASSERT_TRUE((*other)->ExecContext(ctx_, "LOCK TABLE locked IN ACCESS EXCLUSIVE MODE"));
  const std::string read = "SELECT count(*) FROM locked WHERE a = $1";
  auto blocked =
      conn_->QueryContext(Context::WithTimeout(Context::Background(), 200ms), read, Args(1));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(ErrorKind::kDeadline)) << blocked.error().Message();
  ASSERT_TRUE((*other)->ExecContext(ctx_, "ROLLBACK"));
  for (int round = 0; round < 2; ++round) {
    auto r = conn_->QueryRowContext(ctx_, read, Args(1));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Text(0), "0");
    ASSERT_TRUE(conn_->ExecContext(ctx_, sleep, Args("0")));
  }
  auto held = Prepared();
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{read, sleep}));
}

TEST_F(PreparedTest, CacheKeepsAtMostTheLimitDroppingTheLeastRecentlyUsed) {
  const size_t limit = Conn::kPreparedLimit;
  auto text = [](size_t i) { return fmt::format("SELECT $1::int + {}", i); };
  auto run = [&](size_t i) {
    auto r = conn_->QueryRowContext(ctx_, text(i), Args(1));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Text(0), std::to_string(i + 1));
  };
  for (size_t i = 0; i < limit + 10; ++i) run(i);
  auto held = Prepared();
  ASSERT_EQ(held.size(), limit);
  EXPECT_EQ(held.front(), text(10));
  EXPECT_EQ(held.back(), text(limit + 9));

  // Using the oldest makes the next oldest the one to go.
  run(10);
  run(limit + 10);
  held = Prepared();
  ASSERT_EQ(held.size(), limit);
  EXPECT_NE(std::find(held.begin(), held.end(), text(10)), held.end());
  EXPECT_EQ(std::find(held.begin(), held.end(), text(11)), held.end());

  // Inside a transaction a full cache is not trimmed: new texts run as sent.
  Exec("BEGIN");
  run(limit + 11);
  held = Prepared();
  EXPECT_EQ(held.size(), limit);
  EXPECT_EQ(std::find(held.begin(), held.end(), text(limit + 11)), held.end());
  Exec("COMMIT");
  run(limit + 11);
  EXPECT_EQ(Prepared().size(), limit);
}

}  // namespace
}  // namespace steerd::dbx
