#pragma once

#include <cstdint>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "dbx/value.h"

namespace steerd::dbx {

// What a statement needs of a database handle: a pool, one leased connection
// or an open transaction. Each call is one round trip; the context's
// cancellation and deadline reach the server (the statement is cancelled).
class DBTX {
 public:
  virtual ~DBTX() = default;

  // Runs one statement and returns the number of rows it affected.
  virtual Result<int64_t> ExecContext(const Context& ctx, std::string_view sql,
                                      const Params& args = {}) = 0;

  // Runs one statement and returns every row it produced.
  virtual Result<Rows> QueryContext(const Context& ctx, std::string_view sql,
                                    const Params& args = {}) = 0;

  // The first row of a statement's result; a statement that produced no row
  // fails with an error of kind kNoRows ("no rows in result set").
  Result<Row> QueryRowContext(const Context& ctx, std::string_view sql, const Params& args = {});
  // Whether calls made from several threads at once each run on a connection
  // of their own, so that independent reads may overlap. Only a pool does: a
  // lease, a connection or a transaction serves one statement at a time.
  virtual bool ServesConcurrently() const { return false; }
};

}  // namespace steerd::dbx
