#pragma once

// A database handle that passes statements on, keeping the last one's text
// and arguments, so the plan of exactly what a statement sent can be asked
// for (EXPLAIN) on the same server.

#include <string>
#include <string_view>

#include "dbx/dbtx.h"

namespace steerd::testpg {

class RecordingDB final : public dbx::DBTX {
 public:
  explicit RecordingDB(dbx::DBTX& next) : next_(next) {}
  Result<int64_t> ExecContext(const Context& ctx, std::string_view sql,
                              const dbx::Params& args) override {
    Keep(sql, args);
    return next_.ExecContext(ctx, sql, args);
  }
  Result<dbx::Rows> QueryContext(const Context& ctx, std::string_view sql,
                                 const dbx::Params& args) override {
    Keep(sql, args);
    return next_.QueryContext(ctx, sql, args);
  }

  std::string sql;
  dbx::Params args;

 private:
  void Keep(std::string_view s, const dbx::Params& a) {
    sql = s;
    args = a;
  }
  dbx::DBTX& next_;
};

}  // namespace steerd::testpg
