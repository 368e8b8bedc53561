#pragma once

#include "core/context.h"
#include "core/error.h"
#include "dbx/dbtx.h"
#include "dbx/pool.h"

namespace steerd::dbx {

// An open transaction on one leased connection. It belongs to the task that
// began it and runs its statements one after the other. Ending it without
// Commit rolls it back.
class Tx final : public DBTX {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Result<int64_t> ExecContext(const Context& ctx, std::string_view sql,
                              const Params& args = {}) override;
  Result<Rows> QueryContext(const Context& ctx, std::string_view sql,
                            const Params& args = {}) override;

  // Commits. A transaction in which a statement failed cannot commit: it is
  // rolled back and Commit reports that.
  Status Commit(const Context& ctx);
  // Rolls back; a no-op after Commit or an earlier Rollback.
  Status Rollback(const Context& ctx);

 private:
  friend class Pool;
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Status Open() const;

  Lease lease_;
  bool done_ = false;
};

}  // namespace steerd::dbx
