// The migrated control schema, read back from the catalogue, must equal the
// checked-in listing in testdata/schema.txt: tables with their columns in
// order (type, nullability, default), constraints, indexes, enumerated types
// and functions. Set STEERD_UPDATE_TESTDATA=1 to rewrite the listing after a
// deliberate schema change, then review the difference.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/pg/test_database.h"

namespace steerd::db {
namespace {

const char* kListingPath = STEERD_SOURCE_DIR "/tests/db/testdata/schema.txt";

Result<std::string> Listing(dbx::DBTX& db, const Context& ctx) {
  std::string out;
  auto add = [&](std::string_view sql, std::string_view prefix) -> Status {
    auto rows = db.QueryContext(ctx, sql);
    if (!rows) return Fail(rows.error());
    for (int i = 0; i < rows->Size(); ++i) {
      out += prefix;
      auto row = rows->At(i);
      for (int c = 0; c < row.Columns(); ++c) {
        if (c) out += " | ";
        out += row.IsNull(c) ? std::string_view("-") : row.Text(c);
      }
      out += '\n';
    }
    return {};
  };
  auto tables = db.QueryContext(
      ctx,
      "SELECT c.relname, c.relpersistence FROM pg_class c JOIN pg_namespace n ON n.oid = "
      "c.relnamespace WHERE n.nspname = 'public' AND c.relkind = 'r' ORDER BY c.relname");
  if (!tables) return Fail(tables.error());
  for (int t = 0; t < tables->Size(); ++t) {
    std::string name(tables->At(t).Text(0));
    out += "table " + name + (tables->At(t).Text(1) == "u" ? " (unlogged)" : "") + "\n";
    std::string cols =
        "SELECT column_name, CASE WHEN data_type = 'USER-DEFINED' THEN udt_name "
        "WHEN data_type = 'bit' THEN 'bit(' || character_maximum_length || ')' ELSE data_type END, "
        "CASE is_nullable WHEN 'YES' THEN 'null' ELSE 'not null' END, column_default "
        "FROM information_schema.columns WHERE table_schema = 'public' AND table_name = '" +
        name + "' ORDER BY ordinal_position";
    if (auto st = add(cols, "  column "); !st) return Fail(st.error());
    std::string cons =
        "SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = '" + name +
        "'::regclass ORDER BY conname";
    if (auto st = add(cons, "  constraint "); !st) return Fail(st.error());
    std::string idx =
        "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' AND tablename = '" +
        name + "' ORDER BY indexname";
    if (auto st = add(idx, "  index "); !st) return Fail(st.error());
  }
  if (auto st = add("SELECT t.typname, string_agg(e.enumlabel, ', ' ORDER BY e.enumsortorder) "
                    "FROM pg_type t JOIN pg_enum e ON e.enumtypid = t.oid GROUP BY t.typname "
                    "ORDER BY t.typname",
                    "enum ");
      !st) {
    return Fail(st.error());
  }
  if (auto st = add("SELECT p.proname || '(' || pg_get_function_arguments(p.oid) || ') ' || "
                    "pg_get_function_result(p.oid), p.provolatile FROM pg_proc p JOIN "
                    "pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = 'public' "
                    "ORDER BY p.proname",
                    "function ");
      !st) {
    return Fail(st.error());
  }
  return out;
}

TEST(SchemaTest, MigratedSchemaMatchesTheListing) {
  auto db = testpg::TestDatabase::Create(testpg::kMigrated);
  ASSERT_TRUE(db) << db.error().Message();
  auto pool = (*db)->Pool();
  ASSERT_TRUE(pool);
  auto got = Listing(**pool, Context::WithTimeout(Context::Background(), std::chrono::seconds(30)));
  ASSERT_TRUE(got) << got.error().Message();

  const char* update = std::getenv("STEERD_UPDATE_TESTDATA");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(kListingPath) << *got;
    GTEST_SKIP() << "listing rewritten";
  }
  std::ifstream in(kListingPath);
  ASSERT_TRUE(in) << "missing " << kListingPath;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(*got, want.str());
}

// The rules the schema itself enforces beyond column types.
TEST(SchemaTest, ConstraintsTheSchemaPromises) {
  auto db = testpg::TestDatabase::Create(testpg::kMigrated);
  ASSERT_TRUE(db) << db.error().Message();
  auto pool = (*db)->Pool();
  ASSERT_TRUE(pool);
  dbx::DBTX& x = **pool;
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto exec = [&](const std::string& sql) { return x.ExecContext(ctx, sql); };
  auto state = [&](const std::string& sql) {
    auto r = exec(sql);
    return r ? std::string("ok") : r.error().SqlState();
  };

  // Nodes: no jump through oneself; deleting a jump node unsets it.
  const char* node =
      "INSERT INTO node (id, name, address, ssh_user, ssh_port, roles, status, "
      "created_at, updated_at, jump_node_id) VALUES ";
  ASSERT_EQ(state(std::string(node) +
                  "('00000000-0000-7000-8000-000000000001', 'jump', 'j', 'u', 22, 'edge', "
                  "'active', 1, 1, NULL)"),
            "ok");
  ASSERT_EQ(state(std::string(node) +
                  "('00000000-0000-7000-8000-000000000002', 'app', 'a', 'u', 22, 'app', "
                  "'active', 1, 1, '00000000-0000-7000-8000-000000000001')"),
            "ok");
  EXPECT_EQ(state("UPDATE node SET jump_node_id = id WHERE name = 'jump'"), "23514");
  EXPECT_EQ(state("UPDATE node SET status = 'lost' WHERE name = 'jump'"), "23514");
  ASSERT_EQ(state("DELETE FROM node WHERE name = 'jump'"), "ok");
  auto left = x.QueryRowContext(ctx, "SELECT jump_node_id IS NULL FROM node WHERE name = 'app'");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Text(0), "t");

  // Snapshot copies: one view per backup, any number of import trials; the
  // backup cannot go while a copy refers to it.
  ASSERT_EQ(state("INSERT INTO tenant (id, slug, display_name, state, hosting_kind, created_at, "
                  "updated_at) SELECT ('00000000-0000-7000-8000-00000000001' || n)::uuid, 's' || "
                  "n, 'S', 'active', 'hosted', 1, 1 FROM generate_series(0, 4) n"),
            "ok");
  ASSERT_EQ(state("INSERT INTO backup (id, tenant_id, snapshot_ref, kind, started_at, status, "
                  "created_at) VALUES ('00000000-0000-7000-8000-000000000020', "
                  "'00000000-0000-7000-8000-000000000010', 'snap', 'manual', 1, 'ok', 1)"),
            "ok");
  auto copy = [&](int n, const char* purpose) {
    return state(
        "INSERT INTO snapshot_instance (tenant_id, source_tenant_id, backup_id, expires_at, "
        "created_at, purpose) VALUES ('00000000-0000-7000-8000-00000000001" +
        std::to_string(n) +
        "', '00000000-0000-7000-8000-000000000010', '00000000-0000-7000-8000-000000000020', 9, "
        "1, '" +
        purpose + "')");
  };
  EXPECT_EQ(copy(1, "view"), "ok");
  EXPECT_EQ(copy(2, "import"), "ok");
  EXPECT_EQ(copy(3, "import"), "ok");
  EXPECT_EQ(copy(4, "view"), "23505");
  EXPECT_EQ(state("DELETE FROM backup"), "23503");
  auto digest = x.QueryRowContext(ctx, "SELECT digest FROM backup");
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->Text(0), "");

  // Service workloads may all lack a tenant.
  EXPECT_EQ(state("INSERT INTO managed_workload (id, workload_key, kind, desired_image, "
                  "desired_state, created_at, updated_at) VALUES "
                  "('00000000-0000-7000-8000-000000000031', 'service:a', 'service', 'i', "
                  "'running', 1, 1), ('00000000-0000-7000-8000-000000000032', 'service:b', "
                  "'service', 'i', 'running', 1, 1)"),
            "ok");
}

// A job's unique key holds only among jobs whose state is in its mask.
TEST(SchemaTest, JobUniqueKeyHoldsInItsStatesOnly) {
  auto db = testpg::TestDatabase::Create(testpg::kMigrated);
  ASSERT_TRUE(db) << db.error().Message();
  auto pool = (*db)->Pool();
  ASSERT_TRUE(pool);
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  // available, pending, retryable, running, scheduled: bits 7, 3, 2, 1, 0.
  const std::string insert =
      "INSERT INTO job (kind, queue, args, max_attempts, unique_key, unique_states) VALUES "
      "('reconcile', 'reconcile', '{}', 1, '\\x01', B'11110001') RETURNING id";
  auto first = (*pool)->QueryRowContext(ctx, insert);
  ASSERT_TRUE(first) << first.error().Message();
  std::string id(first->Text(0));
  auto dup = (*pool)->QueryRowContext(ctx, insert);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));

  ASSERT_TRUE((*pool)->ExecContext(ctx,
                                   "UPDATE job SET state = 'running', attempt = 1, "
                                   "attempted_at = now() WHERE id = $1",
                                   dbx::Args(id)));
  EXPECT_FALSE((*pool)->QueryRowContext(ctx, insert)) << "running is in the mask";
  // A finished job must carry its finalisation time, and then blocks nothing.
  auto unstamped =
      (*pool)->ExecContext(ctx, "UPDATE job SET state = 'completed' WHERE id = $1", dbx::Args(id));
  EXPECT_EQ(unstamped ? "" : unstamped.error().SqlState(), "23514");
  ASSERT_TRUE((*pool)->ExecContext(
      ctx,
      "UPDATE job SET state = 'completed', finalized_at = now(), errors = errors || "
      "'[{\"error\": \"boom\", \"attempt\": 1}]' WHERE id = $1",
      dbx::Args(id)));
  auto again = (*pool)->QueryRowContext(ctx, insert);
  EXPECT_TRUE(again) << again.error().Message();

  // What the reconcile pass reads of a job.
  auto read = (*pool)->QueryRowContext(
      ctx,
      "SELECT state::text, created_at IS NOT NULL, attempted_at IS NOT NULL, "
      "finalized_at IS NOT NULL, COALESCE(errors->-1->>'error', '') FROM job WHERE id = $1",
      dbx::Args(id));
  ASSERT_TRUE(read) << read.error().Message();
  std::string st, err;
  bool created = false, attempted = false, finalized = false;
  ASSERT_TRUE(read->Scan(st, created, attempted, finalized, err));
  EXPECT_EQ(st, "completed");
  EXPECT_TRUE(created && attempted && finalized);
  EXPECT_EQ(err, "boom");
}

}  // namespace
}  // namespace steerd::db
