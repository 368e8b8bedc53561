#include "dbx/conn.h"

#include <fmt/core.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <unordered_map>
#include <vector>

#include "core/ascii.h"
#include "dbx/answer_spin.h"
#include "dbx/pg_internal.h"
#include "dbx/statement.h"
#include "dbx/transient.h"

namespace steerd::dbx {
namespace {

// How often a wait wakes up to look at the context; cancellation has no
// callback, so this bounds how late a cancel is noticed.
constexpr int kWakeMillis = 50;
// How long a cancelled statement may take to wind down before the connection
// is given up.
constexpr auto kDrainTimeout = std::chrono::seconds(5);

bool IsStateChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Status WaitSocketSlice(const Context& ctx, int fd, short events) {
  if (auto e = ctx.Err()) return Fail(*e);
  int timeout = kWakeMillis;
  if (auto rem = ctx.Remaining()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*rem).count();
    timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, kWakeMillis));
  }
  pollfd p{fd, events, 0};
  if (poll(&p, 1, timeout) < 0 && errno != EINTR) {
    return Fail(fmt::format("poll: {}", std::strerror(errno)));
  }
  return {};
}

Status WaitSocket(const Context& ctx, int fd, short events) {
  for (;;) {
    if (auto st = WaitSocketSlice(ctx, fd, events); !st) return st;
    pollfd p{fd, events, 0};
    if (poll(&p, 1, 0) > 0) return {};
  }
}

Error ResultError(const PGresult* res, PGconn* conn) {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary == nullptr) {
    return Error(
        std::string(TrimRight(res ? PQresultErrorMessage(res) : PQerrorMessage(conn), " \r\n")));
  }
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string code = state ? state : "";
  return Error::Db(
      fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", primary, code), code);
}

Error ConnectError(PGconn* conn) {
  std::string raw = conn ? PQerrorMessage(conn) : "out of memory";
  // Verbose errors read "SEVERITY:  CODE: message" followed by a LOCATION line.
  std::string code;
  std::string text;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(start, end - start);
    start = end + 1;
    if (line.rfind("LOCATION:", 0) == 0 || line.empty()) continue;
    size_t at = line.find(":  ");
    if (at != std::string::npos && line.size() >= at + 3 + 7 && line[at + 3 + 5] == ':' &&
        line[at + 3 + 6] == ' ' &&
        std::all_of(line.begin() + at + 3, line.begin() + at + 8, IsStateChar)) {
      if (code.empty()) code = line.substr(at + 3, 5);
      line.erase(at + 3, 7);
    }
    if (!text.empty()) text += " ";
    text += line;
  }
  if (text.empty()) text = "connection failed";
  if (code.empty()) return Error(text);
  return Error::Db(text, code);
}

namespace {

// The arguments of one statement as the driver takes them. Lengths and
// formats are only handed over when some argument travels in binary form.
struct Values {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  bool binary = false;

  int Count() const { return static_cast<int>(values.size()); }
  const int* Lengths() const { return binary ? lengths.data() : nullptr; }
  const int* Formats() const { return binary ? formats.data() : nullptr; }
};

// The statements a connection has prepared, by SQL text, most recently used
// first. Names are never reused on a connection, so a statement whose fate is
// unknown (a prepare cut short) can never be mistaken for a newer one.
class StatementCache {
 public:
  // The prepared name for the text, marking it used; nullptr when absent.
  const std::string* Find(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->name;
  }

  std::string NextName() { return fmt::format("steerd_{}", ++counter_); }

  const std::string* Add(std::string sql, std::string name) {
    order_.push_front(Entry{std::move(sql), std::move(name)});
    index_.emplace(order_.front().sql, order_.begin());
    return &order_.front().name;
  }

  // Drops one text; the server still holds its statement until the next
  // DropStale.
  void Forget(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return;
    stale_.push_back(std::move(it->second->name));
    order_.erase(it->second);
    index_.erase(it);
  }

  void EvictOldest() {
    if (!order_.empty()) Forget(order_.back().sql);
  }

  // Drops everything; what the server still holds is deallocated as a whole.
  void ForgetAll() {
    index_.clear();
    order_.clear();
    stale_.clear();
    drop_all_ = true;
  }

  size_t Size() const { return order_.size(); }
  bool HasStale() const { return drop_all_ || !stale_.empty(); }

  // The statement that releases the stale names on the server.
  std::string DropStatement() const {
    if (drop_all_) return "DEALLOCATE ALL";
    std::string sql;
    for (const auto& name : stale_) sql += fmt::format("DEALLOCATE {};", name);
    return sql;
  }
  bool DropsAll() const { return drop_all_; }
  void Dropped() {
    stale_.clear();
    drop_all_ = false;
  }

 private:
  struct Entry {
    std::string sql;
    std::string name;
  };
  std::list<Entry> order_;
  // Keys view the texts held in order_.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  std::vector<std::string> stale_;
  bool drop_all_ = false;
  uint64_t counter_ = 0;
};

}  // namespace

struct Conn::Impl {
  PGconn* pg = nullptr;
  StatementCache cache;
  // Lets the wait for an answer watch the socket first; none: it sleeps.
  std::shared_ptr<SpinGate> gate;

  ~Impl() {
    if (pg) PQfinish(pg);
  }

  // The driver's own account of a failure that never reached the server.
  Error DriverError() const { return Error(std::string(TrimRight(PQerrorMessage(pg), " \r\n"))); }

  // Asks the server to stop the running statement and waits, bounded, for the
  // connection to be idle again; a connection that does not settle is closed.
  void CancelAndDrain() {
    if (PGcancel* c = PQgetCancel(pg)) {
      char buf[256];
      PQcancel(c, buf, sizeof buf);
      PQfreeCancel(c);
    }
    Context drain = Context::WithTimeout(Context::Background(), kDrainTimeout);
    for (;;) {
      while (PQisBusy(pg)) {
        if (!WaitSocket(drain, PQsocket(pg), POLLIN) || !PQconsumeInput(pg)) {
          PQfinish(pg);
          pg = nullptr;
          return;
        }
      }
      PGresult* r = PQgetResult(pg);
      if (r == nullptr) return;
      PQclear(r);
    }
  }

  // Reads the results of what was just sent, waiting in slices so the
  // context can cancel it. The first failure wins; routine, when given,
  // receives the server function that raised it.
  Result<std::shared_ptr<ResultData>> Collect(const Context& ctx, std::string* routine = nullptr) {
    std::chrono::nanoseconds spin = kAnswerSpin;
    std::shared_ptr<ResultData> kept;
    std::optional<Error> failure;
    for (;;) {
      while (PQisBusy(pg)) {
        // Waits at most one slice, then reads whatever arrived: with TLS,
        // decrypted data can sit in the driver while the socket looks idle.
        if (gate && SpinUntilReadable(PQsocket(pg), *gate, spin)) {
          // Came while watched: a large answer arriving piece by piece keeps
          // its thread awake for as long as the pieces keep coming.
          spin = kAnswerSpin;
        } else if (auto w = WaitSocketSlice(ctx, PQsocket(pg), POLLIN); !w) {
          CancelAndDrain();
          return Fail(w.error());
        }
        if (!PQconsumeInput(pg)) return Fail(DriverError());
      }
      PGresult* r = PQgetResult(pg);
      if (r == nullptr) break;
      auto data = std::make_shared<ResultData>(r);
      ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
        if (!failure) {
          failure = ResultError(r, pg);
          const char* fn = PQresultErrorField(r, PG_DIAG_SOURCE_FUNCTION);
          if (routine && fn) *routine = fn;
        }
      } else {
        kept = std::move(data);
      }
    }
    if (failure) return Fail(*failure);
    if (!kept) return Fail(DriverError());
    return kept;
  }

  Result<std::shared_ptr<ResultData>> RunUnprepared(const Context& ctx, const std::string& text,
                                                    const Values& values) {
    if (!PQsendQueryParams(pg, text.c_str(), values.Count(), nullptr, values.values.data(),
                           values.Lengths(), values.Formats(), 0)) {
      return Fail(DriverError());
    }
    return Collect(ctx);
  }

  // Releases on the server the statements the cache has let go of. Runs only
  // outside a transaction, so a failure here can never abort one.
  Status DropStale(const Context& ctx) {
    if (!PQsendQuery(pg, cache.DropStatement().c_str())) {
      return Fail(DriverError());
    }
    auto r = Collect(ctx);
    if (!r && !cache.DropsAll() && !r.error().SqlState().empty()) {
      // One of the names was already gone (the session was reset behind our
      // back): start over with nothing prepared.
      cache.ForgetAll();
      if (!PQsendQuery(pg, cache.DropStatement().c_str())) {
        return Fail(DriverError());
      }
      r = Collect(ctx);
    }
    if (!r) return Fail(r.error());
    cache.Dropped();
    return {};
  }

  // Prepares the text under a new name and caches it. nullptr means: run it
  // unprepared this time (inside a transaction the cache is not trimmed, and
  // in a failed one every statement fails alike). A refusal by the server is
  // the statement's own error, just as the unprepared path reports it.
  Result<const std::string*> Prepare(const Context& ctx, const std::string& text,
                                     PGTransactionStatusType status) {
    if (status != PQTRANS_IDLE && status != PQTRANS_INTRANS) return nullptr;
    const bool full = cache.Size() >= Conn::kPreparedLimit;
    if (full || cache.HasStale()) {
      if (status != PQTRANS_IDLE) return nullptr;
      if (full) cache.EvictOldest();
      if (auto st = DropStale(ctx); !st) return Fail(st.error());
    }
    std::string name = cache.NextName();
    if (!PQsendPrepare(pg, name.c_str(), text.c_str(), 0, nullptr)) {
      return Fail(DriverError());
    }
    auto r = Collect(ctx);
    if (!r) {
      // Cut short by the context or the link: the server may or may not hold
      // the statement, so nothing it holds is trusted any more.
      if (r.error().SqlState().empty()) cache.ForgetAll();
      return Fail(r.error());
    }
    return cache.Add(text, std::move(name));
  }

  // Runs a statement with parameters through its prepared form. A prepared
  // statement the server no longer has (the session was reset) or whose
  // result shape changed (the table changed) is dropped and, when the failed
  // call ran outside a transaction and so changed nothing, tried once more.
  // A statement found in the cache is sent by name alone: its text is only
  // copied (the driver wants it NUL-terminated) when it has to be prepared.
  Result<std::shared_ptr<ResultData>> RunPrepared(const Context& ctx, std::string_view sql,
                                                  const Values& values, bool may_retry) {
    const PGTransactionStatusType before = PQtransactionStatus(pg);
    const std::string* found = cache.Find(sql);
    if (found == nullptr) {
      const std::string text(sql);
      auto prepared = Prepare(ctx, text, before);
      if (!prepared) return Fail(prepared.error());
      if (*prepared == nullptr) return RunUnprepared(ctx, text, values);
      found = *prepared;
    }
    if (!PQsendQueryPrepared(pg, found->c_str(), values.Count(), values.values.data(),
                             values.Lengths(), values.Formats(), 0)) {
      return Fail(DriverError());
    }
    std::string routine;
    auto r = Collect(ctx, &routine);
    if (r) return r;
    const std::string code = r.error().SqlState();
    const bool gone = code == "26000";
    const bool reshaped = code == "0A000";
    if (!gone && !reshaped) return r;
    if (gone) {
      cache.ForgetAll();
    } else {
      cache.Forget(sql);
    }
    // 0A000 also covers features the statement itself lacks: only the plan
    // check that runs before execution is retried.
    const bool before_execution = gone || routine == "RevalidateCachedQuery";
    if (!may_retry || !before_execution || before != PQTRANS_IDLE || pg == nullptr ||
        PQtransactionStatus(pg) != PQTRANS_IDLE) {
      return r;
    }
    return RunPrepared(ctx, sql, values, false);
  }

  Result<std::shared_ptr<ResultData>> Run(const Context& ctx, std::string_view sql,
                                          const Params& args) {
    if (pg == nullptr) return Fail("connection is closed");
    if (auto e = ctx.Err()) return Fail(*e);
    Values values;
    values.values.reserve(args.size());
    values.lengths.reserve(args.size());
    values.formats.reserve(args.size());
    bool planned_with_values = false;
    for (size_t i = 0; i < args.size(); ++i) {
      const Param& a = args[i];
      // The text protocol ends a value at its first NUL: refuse rather than
      // store a silently shortened value.
      if (a && !a.Binary() && a->find('\0') != std::string::npos) {
        return Fail(
            ErrorKind::kValidation,
            fmt::format("parameter ${} holds a NUL character, which text cannot store", i + 1));
      }
      values.values.push_back(a ? a->data() : nullptr);
      values.lengths.push_back(a ? static_cast<int>(a->size()) : 0);
      values.formats.push_back(a.Binary() ? 1 : 0);
      values.binary = values.binary || a.Binary();
      planned_with_values = planned_with_values || a.PlannedWithValue();
    }
    // Statements without parameters may hold several commands (migrations)
    // and are mostly one-off DDL or transaction control: they are not kept.
    if (values.values.empty() || planned_with_values) {
      return RunUnprepared(ctx, std::string(sql), values);
    }
    return RunPrepared(ctx, sql, values, true);
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), created_at_(Clock::now()) {}

Conn::~Conn() = default;

namespace {

// connect_timeout of the connection's options in whole seconds, 0 when unset;
// as the driver reads it, values of 1 count as 2.
int ConnectTimeoutSeconds(PGconn* pg) {
  PQconninfoOption* opts = PQconninfo(pg);
  if (opts == nullptr) return 0;
  int seconds = 0;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr) {
      seconds = std::atoi(o->val);
    }
  }
  PQconninfoFree(opts);
  if (seconds <= 0) return 0;
  return std::max(seconds, 2);
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const std::string& dsn,
                                            std::shared_ptr<SpinGate> gate) {
  if (auto e = ctx.Err()) return Fail(*e);
  const char* keys[] = {"dbname", "fallback_application_name", nullptr};
  const char* values[] = {dsn.c_str(), "steerd", nullptr};
  auto impl = std::make_unique<Impl>();
  impl->gate = std::move(gate);
  impl->pg = PQconnectStartParams(keys, values, 1);
  if (impl->pg == nullptr) return Fail("connect: out of memory");
  if (PQstatus(impl->pg) == CONNECTION_BAD) return Fail(Unreachable(ConnectError(impl->pg)));
  PQsetErrorVerbosity(impl->pg, PQERRORS_VERBOSE);
  // Notices (such as "already exists, skipping") are not failures; they are
  // dropped rather than printed by the driver.
  PQsetNoticeProcessor(
      impl->pg, [](void*, const char*) {}, nullptr);
  // The driver leaves connect_timeout to whoever polls the connection.
  Context within = ctx;
  if (auto seconds = ConnectTimeoutSeconds(impl->pg); seconds > 0) {
    within = Context::WithTimeout(ctx, std::chrono::seconds(seconds));
  }
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(Unreachable(ConnectError(impl->pg)));
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (auto w = WaitSocket(within, PQsocket(impl->pg), events); !w) {
      if (!ctx.Done()) {
        return Fail(Unreachable(Error("connect: timeout expired (connect_timeout)")));
      }
      return Fail(w.error());
    }
    st = PQconnectPoll(impl->pg);
  }
  PQsetErrorVerbosity(impl->pg, PQERRORS_DEFAULT);
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

Result<int64_t> Conn::ExecContext(const Context& ctx, std::string_view sql, const Params& args) {
  const Context bounded = StatementContext(ctx);
  auto res = impl_->Run(bounded, sql, args);
  if (!res) return Fail(StatementError(ctx, bounded, res.error()));
  const char* n = PQcmdTuples((*res)->res);
  return (n && *n) ? std::stoll(n) : 0;
}

Result<Rows> Conn::QueryContext(const Context& ctx, std::string_view sql, const Params& args) {
  const Context bounded = StatementContext(ctx);
  auto res = impl_->Run(bounded, sql, args);
  if (!res) return Fail(StatementError(ctx, bounded, res.error()));
  return Rows(std::move(*res));
}

bool Conn::Healthy() const { return impl_->pg != nullptr && PQstatus(impl_->pg) == CONNECTION_OK; }

bool Conn::StillOpen() {
  if (!Healthy()) return false;
  // An idle connection has nothing to read unless the server closed it (or
  // sent a notice); reading then lets the driver notice a closed link.
  // A closing server sends its farewell message before the end of stream, so
  // read (and parse, which files the message as a notice) until nothing waits.
  for (int round = 0; round < 4 && Healthy(); ++round) {
    pollfd p{PQsocket(impl_->pg), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    if (!PQconsumeInput(impl_->pg)) return false;
    (void)PQisBusy(impl_->pg);
  }
  return Healthy();
}

bool Conn::Reusable() const { return Healthy() && PQtransactionStatus(impl_->pg) == PQTRANS_IDLE; }

bool Conn::InFailedTransaction() const {
  return impl_->pg != nullptr && PQtransactionStatus(impl_->pg) == PQTRANS_INERROR;
}

Result<Row> DBTX::QueryRowContext(const Context& ctx, std::string_view sql, const Params& args) {
  auto rows = QueryContext(ctx, sql, args);
  if (!rows) return Fail(rows.error());
  if (rows->Empty()) return Fail(Error::Of(ErrorKind::kNoRows));
  return rows->At(0);
}

}  // namespace steerd::dbx
