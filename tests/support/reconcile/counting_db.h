#pragma once

// A database handle that counts the statements reaching the server, and among
// them the ones that write (by their text: an INSERT, UPDATE or DELETE, also
// behind a WITH), whichever call carries them.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "dbx/dbtx.h"

namespace steerd::reconcile::testing {

class CountingDB : public dbx::DBTX {
 public:
  explicit CountingDB(dbx::DBTX& inner) : inner_(inner) {}
  Result<int64_t> ExecContext(const Context& ctx, std::string_view sql,
                              const dbx::Params& args) override {
    Count(sql);
    return inner_.ExecContext(ctx, sql, args);
  }
  Result<dbx::Rows> QueryContext(const Context& ctx, std::string_view sql,
                                 const dbx::Params& args) override {
    Count(sql);
    return inner_.QueryContext(ctx, sql, args);
  }
  bool ServesConcurrently() const override { return inner_.ServesConcurrently(); }
  void Reset() {
    statements = 0;
    writes = 0;
  }

  std::atomic<int64_t> statements{0};
  std::atomic<int64_t> writes{0};

 private:
  static bool Writes(std::string_view sql) {
    while (sql.starts_with("--")) {
      auto eol = sql.find('\n');
      sql = eol == std::string_view::npos ? std::string_view() : sql.substr(eol + 1);
    }
    for (std::string_view verb : {"INSERT ", "UPDATE ", "DELETE "}) {
      if (sql.starts_with(verb)) return true;
      if (sql.starts_with("WITH ") && sql.find("\n" + std::string(verb)) != sql.npos) return true;
    }
    return false;
  }
  void Count(std::string_view sql) {
    ++statements;
    if (Writes(sql)) ++writes;
  }

  dbx::DBTX& inner_;
};

}  // namespace steerd::reconcile::testing
