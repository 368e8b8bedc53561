#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "dbx/conn.h"
#include "dbx/dbtx.h"
#include "dbx/pool_config.h"

namespace steerd::dbx {

class Pool;
class Tx;

// A connection borrowed from a pool; it goes back when the lease ends. A
// connection left broken or inside a transaction is closed instead of reused.
// Statements on a lease all run on the one connection (session settings and
// session advisory locks hold across them).
class Lease final : public DBTX {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() override;

  Result<int64_t> ExecContext(const Context& ctx, std::string_view sql,
                              const Params& args = {}) override;
  Result<Rows> QueryContext(const Context& ctx, std::string_view sql,
                            const Params& args = {}) override;

  Conn& conn() { return *conn_; }
  // Returns the connection to the pool now.
  void Release();
  // Closes the connection instead of returning it (its session state cannot
  // be trusted any more).
  void Discard();

  struct Shared;

 private:
  friend class Pool;
  Lease(std::shared_ptr<Shared> pool, std::unique_ptr<Conn> conn);

  std::shared_ptr<Shared> pool_;
  std::unique_ptr<Conn> conn_;
};

enum class IsolationLevel { kDefault, kReadCommitted, kRepeatableRead, kSerializable };

struct TxOptions {
  IsolationLevel isolation = IsolationLevel::kDefault;
  bool read_only = false;
};

struct PoolStats {
  int open = 0;       // connections open, idle or leased
  int idle = 0;       // connections waiting in the pool
  int in_use = 0;     // connections leased out
  int64_t waits = 0;  // acquisitions that had to wait for a connection
};

// A thread-safe pool of connections to one database, honouring the four
// limits of PoolConfig. Statements run on the pool each lease a connection for
// their one round trip. Idle connections past their idle time or lifetime are
// closed by a small background cleaner. Callers hold it by shared_ptr; leases
// and transactions keep the pool's state alive until they end.
class Pool final : public DBTX {
 public:
  // Checks the connection string and makes a pool; no connection is opened.
  // Errors never repeat the connection string.
  static Result<std::shared_ptr<Pool>> Create(std::string dsn, const PoolConfig& config);

  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Sets the limits (see PoolConfig); idle connections beyond a lowered limit
  // are closed.
  void Apply(const PoolConfig& config);

  // A connection: an idle one, a new one while under the open limit, or the
  // first one released while waiting; waiting ends with the context or its
  // statement timeout. A wait that ran out with every connection leased
  // fails with kOverloaded besides the deadline; a new connection the server
  // did not take (see Conn::Connect), or not before the deadline, with
  // kUnavailable.
  Result<Lease> Acquire(const Context& ctx);

  // A connection for holding a session lock while its holder works through
  // this pool: of the same database, from a set of connections of its own
  // (kHoldPoolConfig) that the pool's open limit does not count. A holder
  // whose work needs statements of the pool then never waits for the very
  // connection its lock sits on, however many holders there are; holders
  // past the set's limit wait for one of them to end, which needs nothing
  // of the pool's own connections.
  Result<Lease> AcquireForHold(const Context& ctx);

  // Begins a transaction on a leased connection.
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx, TxOptions options = {});

  // Proves the database answers (opens a connection when none is idle).
  Status Ping(const Context& ctx);

  Result<int64_t> ExecContext(const Context& ctx, std::string_view sql,
                              const Params& args = {}) override;
  Result<Rows> QueryContext(const Context& ctx, std::string_view sql,
                            const Params& args = {}) override;
  bool ServesConcurrently() const override { return true; }

  // Closes idle connections now and leased ones when they come back; later
  // acquisitions fail. Idempotent.
  void Close();

  PoolStats Stats() const;

 private:
  explicit Pool(std::shared_ptr<Lease::Shared> shared);
  std::shared_ptr<Lease::Shared> shared_;
  // Made with the first hold; closed with the pool.
  std::mutex holds_mu_;
  std::shared_ptr<Pool> holds_;
};

}  // namespace steerd::dbx
