#include "dbx/pool.h"

#include <fmt/core.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "dbx/answer_spin.h"
#include "dbx/dsn.h"
#include "dbx/statement.h"
#include "dbx/tx.h"

namespace steerd::dbx {
namespace {

using Clock = std::chrono::steady_clock;
using ConnPtr = std::unique_ptr<Conn>;

// How often a waiting acquisition looks at its context.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// Every connection stayed leased for as long as the caller could wait: more
// work than the pool serves, which callers answer as an overload rather than
// as a statement that ran too long. The deadline stays in the chain.
Error NoConnectionInTime(const Error& cause, Clock::duration waited) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  return cause.Wrap(fmt::format("no database connection came free in {} ms", ms))
      .As(ErrorKind::kOverloaded);
}

}  // namespace

struct Lease::Shared {
  struct Idle {
    ConnPtr conn;
    Clock::time_point since;
  };

  std::string dsn;
  // Shared by the pool's connections: how many of them may watch for an
  // answer at once.
  std::shared_ptr<SpinGate> spin_gate = std::make_shared<SpinGate>(SpinGate::DefaultSpinners());
  mutable std::mutex mu;
  std::condition_variable returned;  // a connection came back or a slot freed
  std::condition_variable wake_cleaner;
  PoolConfig config;
  std::deque<Idle> idle;  // most recently returned at the back
  int open = 0;
  int waiters = 0;
  int64_t waits = 0;
  bool closed = false;
  std::thread cleaner;
  // When the cleaner will look next; empty while it waits for a change.
  std::optional<Clock::time_point> cleaner_wake;

  int IdleLimit() const {
    int limit = config.MaxIdleConns < 0 ? 0 : config.MaxIdleConns;
    if (config.MaxOpenConns > 0 && limit > config.MaxOpenConns) limit = config.MaxOpenConns;
    return limit;
  }

  bool TooOld(const Conn& c, Clock::time_point now) const {
    return config.ConnMaxLifetime.count() > 0 && now - c.CreatedAt() >= config.ConnMaxLifetime;
  }

  bool Expired(const Idle& item, Clock::time_point now) const {
    if (TooOld(*item.conn, now)) return true;
    return config.ConnMaxIdleTime.count() > 0 && now - item.since >= config.ConnMaxIdleTime;
  }

  // Takes out idle connections that expired or exceed the idle limit; the
  // caller closes them outside the lock.
  std::vector<ConnPtr> TakeStaleLocked(Clock::time_point now) {
    std::vector<ConnPtr> stale;
    std::deque<Idle> keep;
    for (auto& item : idle) {
      if (Expired(item, now)) {
        stale.push_back(std::move(item.conn));
      } else {
        keep.push_back(std::move(item));
      }
    }
    // Idle connections above the limit go, oldest first, unless someone waits
    // for them.
    while (waiters == 0 && static_cast<int>(keep.size()) > IdleLimit()) {
      stale.push_back(std::move(keep.front().conn));
      keep.pop_front();
    }
    idle = std::move(keep);
    open -= static_cast<int>(stale.size());
    return stale;
  }

  // When an idle connection expires; empty when it never does.
  std::optional<Clock::time_point> ExpiryLocked(const Idle& item) const {
    std::optional<Clock::time_point> at;
    if (config.ConnMaxIdleTime.count() > 0) {
      at = item.since + std::chrono::duration_cast<Clock::duration>(config.ConnMaxIdleTime);
    }
    if (config.ConnMaxLifetime.count() > 0) {
      auto end = item.conn->CreatedAt() +
                 std::chrono::duration_cast<Clock::duration>(config.ConnMaxLifetime);
      if (!at || end < *at) at = end;
    }
    return at;
  }

  std::optional<Clock::time_point> NextExpiryLocked() const {
    std::optional<Clock::time_point> next;
    for (const auto& item : idle) {
      auto at = ExpiryLocked(item);
      if (at && (!next || *at < *next)) next = at;
    }
    return next;
  }

  void CleanerLoop() {
    std::unique_lock lock(mu);
    while (!closed) {
      auto stale = TakeStaleLocked(Clock::now());
      if (!stale.empty()) {
        lock.unlock();
        stale.clear();
        returned.notify_all();
        lock.lock();
        continue;
      }
      cleaner_wake = NextExpiryLocked();
      if (cleaner_wake) {
        wake_cleaner.wait_until(lock, *cleaner_wake);
      } else {
        wake_cleaner.wait(lock);
      }
    }
  }

  void Put(ConnPtr conn) {
    ConnPtr doomed;
    bool wake = false;
    {
      std::lock_guard lock(mu);
      auto now = Clock::now();
      bool keep = conn && !closed && conn->Reusable() && !TooOld(*conn, now) &&
                  (static_cast<int>(idle.size()) < IdleLimit() || waiters > 0);
      if (keep) {
        idle.push_back(Idle{std::move(conn), now});
        // The cleaner needs a nudge only when this connection expires before
        // the time it already waits for (rare: later returns expire later).
        auto at = ExpiryLocked(idle.back());
        wake = at && (!cleaner_wake || *at < *cleaner_wake);
      } else {
        --open;
        doomed = std::move(conn);
      }
    }
    if (wake) wake_cleaner.notify_one();
    returned.notify_one();
  }
};

Lease::Lease(std::shared_ptr<Shared> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease::Lease(Lease&& other) noexcept = default;

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (pool_ && conn_) pool_->Put(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

void Lease::Discard() {
  if (pool_ && conn_) {
    conn_.reset();
    pool_->Put(nullptr);
  }
  pool_.reset();
}

Result<int64_t> Lease::ExecContext(const Context& ctx, std::string_view sql, const Params& args) {
  if (!conn_) return Fail("connection already returned to the pool");
  return conn_->ExecContext(ctx, sql, args);
}

Result<Rows> Lease::QueryContext(const Context& ctx, std::string_view sql, const Params& args) {
  if (!conn_) return Fail("connection already returned to the pool");
  return conn_->QueryContext(ctx, sql, args);
}

Pool::Pool(std::shared_ptr<Lease::Shared> shared) : shared_(std::move(shared)) {}

Result<std::shared_ptr<Pool>> Pool::Create(std::string dsn, const PoolConfig& config) {
  if (auto st = CheckDSN(dsn); !st) return Fail(st.error());
  auto shared = std::make_shared<Lease::Shared>();
  shared->dsn = std::move(dsn);
  shared->config = config;
  Lease::Shared* raw = shared.get();
  shared->cleaner = std::thread([raw] { raw->CleanerLoop(); });
  return std::shared_ptr<Pool>(new Pool(std::move(shared)));
}

Pool::~Pool() { Close(); }

void Pool::Apply(const PoolConfig& config) {
  std::vector<ConnPtr> stale;
  {
    std::lock_guard lock(shared_->mu);
    shared_->config = config;
    stale = shared_->TakeStaleLocked(Clock::now());
  }
  shared_->wake_cleaner.notify_one();
  shared_->returned.notify_all();
}

Result<Lease> Pool::Acquire(const Context& caller) {
  const Context ctx = StatementContext(caller);
  auto& s = *shared_;
  std::vector<ConnPtr> doomed;  // closed after the lock is released
  std::unique_lock lock(s.mu);
  bool counted = false;
  Clock::time_point waiting_since;
  for (;;) {
    if (s.closed) return Fail("database pool is closed");
    if (auto e = ctx.Err()) {
      Error err = *e;
      if (counted && err.Is(ErrorKind::kDeadline)) {
        err = NoConnectionInTime(err, Clock::now() - waiting_since);
      }
      return Fail(StatementError(caller, ctx, std::move(err)));
    }
    auto now = Clock::now();
    while (!s.idle.empty()) {
      Lease::Shared::Idle item = std::move(s.idle.back());
      s.idle.pop_back();
      if (s.Expired(item, now) || !item.conn->StillOpen()) {
        --s.open;
        doomed.push_back(std::move(item.conn));
        continue;
      }
      lock.unlock();
      return Lease(shared_, std::move(item.conn));
    }
    if (s.config.MaxOpenConns <= 0 || s.open < s.config.MaxOpenConns) {
      ++s.open;
      lock.unlock();
      auto conn = Conn::Connect(ctx, s.dsn, s.spin_gate);
      if (!conn) {
        lock.lock();
        --s.open;
        lock.unlock();
        s.returned.notify_one();
        Error err = StatementError(caller, ctx, conn.error());
        // A server that took no connection for as long as the caller could
        // wait is as much out of reach as one that refused it.
        if (err.Is(ErrorKind::kDeadline)) err = err.As(ErrorKind::kUnavailable);
        return Fail(std::move(err));
      }
      return Lease(shared_, std::move(*conn));
    }
    if (!counted) {
      ++s.waits;
      counted = true;
      waiting_since = now;
    }
    auto until = now + kWaitSlice;
    if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    ++s.waiters;
    s.returned.wait_until(lock, until);
    --s.waiters;
  }
}

Result<Lease> Pool::AcquireForHold(const Context& ctx) {
  std::shared_ptr<Pool> holds;
  {
    std::lock_guard lock(holds_mu_);
    if (!holds_) {
      {
        std::lock_guard shared(shared_->mu);
        if (shared_->closed) return Fail("database pool is closed");
      }
      auto made = Create(shared_->dsn, kHoldPoolConfig);
      if (!made) return Fail(made.error());
      holds_ = std::move(*made);
    }
    holds = holds_;
  }
  return holds->Acquire(ctx);
}

Result<std::unique_ptr<Tx>> Pool::Begin(const Context& ctx, TxOptions options) {
  auto lease = Acquire(ctx);
  if (!lease) return Fail(lease.error());
  std::string begin = "BEGIN";
  switch (options.isolation) {
    case IsolationLevel::kReadCommitted:
      begin += " ISOLATION LEVEL READ COMMITTED";
      break;
    case IsolationLevel::kRepeatableRead:
      begin += " ISOLATION LEVEL REPEATABLE READ";
      break;
    case IsolationLevel::kSerializable:
      begin += " ISOLATION LEVEL SERIALIZABLE";
      break;
    case IsolationLevel::kDefault:
      break;
  }
  if (options.read_only) begin += " READ ONLY";
  if (auto r = lease->ExecContext(ctx, begin); !r) return Wrap(r.error(), "begin");
  return std::unique_ptr<Tx>(new Tx(std::move(*lease)));
}

Status Pool::Ping(const Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease) return Fail(lease.error());
  if (auto r = lease->ExecContext(ctx, ";"); !r) return Fail(r.error());
  return {};
}

namespace {

// Runs one statement on a leased connection; waiting for the connection and
// running the statement share one bound.
template <typename Run>
auto OnLease(Pool& pool, const Context& ctx, Run run)
    -> decltype(run(std::declval<Lease&>(), ctx)) {
  const Context bounded = StatementContext(ctx);
  auto lease = pool.Acquire(bounded);
  if (!lease) return Fail(StatementError(ctx, bounded, lease.error()));
  auto r = run(*lease, bounded);
  if (!r) return Fail(StatementError(ctx, bounded, r.error()));
  return r;
}

}  // namespace

Result<int64_t> Pool::ExecContext(const Context& ctx, std::string_view sql, const Params& args) {
  return OnLease(*this, ctx, [&](Lease& lease, const Context& bounded) {
    return lease.ExecContext(bounded, sql, args);
  });
}

Result<Rows> Pool::QueryContext(const Context& ctx, std::string_view sql, const Params& args) {
  return OnLease(*this, ctx, [&](Lease& lease, const Context& bounded) {
    return lease.QueryContext(bounded, sql, args);
  });
}

void Pool::Close() {
  {
    std::lock_guard lock(holds_mu_);
    if (holds_) holds_->Close();
  }
  std::vector<ConnPtr> doomed;
  std::thread cleaner;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->closed) {
      shared_->closed = true;
      for (auto& item : shared_->idle) doomed.push_back(std::move(item.conn));
      shared_->open -= static_cast<int>(shared_->idle.size());
      shared_->idle.clear();
    }
    cleaner = std::move(shared_->cleaner);
  }
  shared_->wake_cleaner.notify_all();
  shared_->returned.notify_all();
  if (cleaner.joinable()) cleaner.join();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(shared_->mu);
  PoolStats st;
  st.open = shared_->open;
  st.idle = static_cast<int>(shared_->idle.size());
  st.in_use = st.open - st.idle;
  st.waits = shared_->waits;
  return st;
}

}  // namespace steerd::dbx
