#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "dbx/dbtx.h"

namespace steerd::dbx {

class SpinGate;

// One open PostgreSQL connection. Not safe for concurrent use: a connection
// runs one statement at a time. Closed when destroyed.
//
// Statements with parameters are prepared on first use and run from their
// prepared form afterwards, so the server parses and plans each text once per
// connection; at most kPreparedLimit are kept, the least recently used giving
// way. Statements without parameters always run as sent.
//
// A statement run under a context that carries a statement timeout is
// cancelled on the server once it has run that long.
class Conn final : public DBTX {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kPreparedLimit = 256;

  // Connects with a connection string (URI or key=value form), honouring the
  // context. A server refusal keeps its SQLSTATE (3D000 for a missing
  // database, 28P01 for a wrong password) in the returned error; one that
  // may pass once the server is back (nothing listens or answers, or the
  // server turns connections away for the moment) is also of the kind
  // kUnavailable. With a gate, waits for answers watch the socket briefly
  // before sleeping (see SpinGate).
  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& dsn,
                                               std::shared_ptr<SpinGate> gate = nullptr);

  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<int64_t> ExecContext(const Context& ctx, std::string_view sql,
                              const Params& args = {}) override;
  Result<Rows> QueryContext(const Context& ctx, std::string_view sql,
                            const Params& args = {}) override;

  // Whether the connection can take another statement: the link is up and no
  // transaction is left open or failed.
  bool Reusable() const;
  // Whether the link to the server is up, as far as the driver knows.
  bool Healthy() const;
  // Healthy, after reading anything waiting on an idle connection, so a link
  // the server closed (a restart, a terminated backend) is noticed before the
  // connection is handed out again.
  bool StillOpen();
  // Whether an open transaction has failed and awaits its rollback.
  bool InFailedTransaction() const;

  Clock::time_point CreatedAt() const { return created_at_; }

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  Clock::time_point created_at_;
};

}  // namespace steerd::dbx
