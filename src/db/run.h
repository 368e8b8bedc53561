#pragma once

// How the statement methods run: the :one, :many and :exec behaviours, shared
// by every statement file of the module. Private to the db module.

#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "dbx/dbtx.h"

namespace steerd::db::run {

// Scan(row, out) -> Status fills one record from one row.
template <typename T, typename ScanFn>
Result<T> One(dbx::DBTX& db, const Context& ctx, std::string_view sql, const dbx::Params& args,
              ScanFn&& scan) {
  auto row = db.QueryRowContext(ctx, sql, args);
  if (!row) return Fail(row.error());
  T out{};
  if (auto st = scan(*row, out); !st) return Fail(st.error());
  return out;
}

template <typename T, typename ScanFn>
Result<std::vector<T>> Many(dbx::DBTX& db, const Context& ctx, std::string_view sql,
                            const dbx::Params& args, ScanFn&& scan) {
  auto rows = db.QueryContext(ctx, sql, args);
  if (!rows) return Fail(rows.error());
  std::vector<T> out;
  const int n = rows->Size();
  out.reserve(static_cast<size_t>(n));
  // Each record is scanned where it stays: moving a finished one into the
  // list would copy every short text of it once more.
  for (int i = 0; i < n; ++i) {
    if (auto st = scan(rows->At(i), out.emplace_back()); !st) return Fail(st.error());
  }
  return out;
}

inline Status Exec(dbx::DBTX& db, const Context& ctx, std::string_view sql,
                   const dbx::Params& args) {
  auto r = db.ExecContext(ctx, sql, args);
  if (!r) return Fail(r.error());
  return {};
}

// Scans a single column (a count, one value).
template <typename T>
Status Value(const dbx::Row& row, T& out) {
  return row.Scan(out);
}

}  // namespace steerd::db::run
