/*
 * Opens a single-connection pool for one administrative operation, reads yes-or-no answers through
 * it and closes it at the end.
 */
#include "tenantdb/session.h"

#include "dbx/open.h"

namespace steerd::tenantdb {
namespace {

// Statements run one after the other, so one connection is all it takes.
constexpr dbx::PoolConfig kOneConnection{1, 1, std::chrono::minutes(1), std::chrono::minutes(5)};

}  // namespace

Result<Session> Session::Open(const Context& ctx, const std::string& dsn) {
  auto pool = dbx::OpenUnmigrated(ctx, dsn, kOneConnection);
  if (!pool) return Fail(pool.error());
  return Session(std::move(*pool));
}

Session::~Session() {
  // A moved-from Session holds no pool, so only the final holder closes it.
  if (pool_) pool_->Close();
}

Result<bool> Session::QueryBool(const Context& ctx, std::string_view sql, const std::string& arg) {
  auto rows = pool_->QueryContext(ctx, sql, dbx::Args(arg));
  if (!rows) return Fail(rows.error());
  // No row is an error, not false; SELECT EXISTS queries meet this by returning exactly one.
  if (rows->Size() != 1) return Fail("expected one row, got " + std::to_string(rows->Size()));
  bool value = false;
  if (auto st = rows->At(0).Scan(value); !st) return Fail(st.error());
  return value;
}

}  // namespace steerd::tenantdb
