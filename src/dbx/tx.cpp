/*
 * Runs a transaction's statements on its lease and ends it once. Commit, Rollback and the
 * destructor share done_: once it is set, statements and Commit fail, and Rollback does nothing.
 */
#include "dbx/tx.h"

#include <chrono>

namespace steerd::dbx {

Tx::~Tx() {
  if (!done_) {
    (void)Rollback(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
  }
}

Status Tx::Open() const {
  if (done_) return Fail("transaction has already been committed or rolled back");
  return {};
}

Result<int64_t> Tx::ExecContext(const Context& ctx, std::string_view sql, const Params& args) {
  if (auto st = Open(); !st) return Fail(st.error());
  return lease_.ExecContext(ctx, sql, args);
}

Result<Rows> Tx::QueryContext(const Context& ctx, std::string_view sql, const Params& args) {
  if (auto st = Open(); !st) return Fail(st.error());
  return lease_.QueryContext(ctx, sql, args);
}

Status Tx::Commit(const Context& ctx) {
  if (auto st = Open(); !st) return st;
  // PostgreSQL answers COMMIT in a failed transaction with a rollback, not an error, so the state
  // is asked first. done_ must still be false here, or Rollback would return without releasing the
  // lease.
  if (lease_.conn().InFailedTransaction()) {
    (void)Rollback(ctx);
    return Fail("commit: the transaction failed earlier and was rolled back");
  }
  // Set before the outcome is known: after a failed COMMIT the lease is gone, so no rollback may
  // follow.
  done_ = true;
  auto r = lease_.ExecContext(ctx, "COMMIT");
  lease_.Release();
  if (!r) return Wrap(r.error(), "commit");
  return {};
}

Status Tx::Rollback(const Context& ctx) {
  if (done_) return {};
  done_ = true;
  auto r = lease_.ExecContext(ctx, "ROLLBACK");
  lease_.Release();
  if (!r) return Wrap(r.error(), "rollback");
  return {};
}

}  // namespace steerd::dbx
