#include "dbx/conn.h"

#include <fmt/core.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "dbx/pg_internal.h"

namespace steerd::dbx {
namespace {

// How often a wait wakes up to look at the context; cancellation has no
// callback, so this bounds how late a cancel is noticed.
constexpr int kWakeMillis = 50;
// How long a cancelled statement may take to wind down before the connection
// is given up.
constexpr auto kDrainTimeout = std::chrono::seconds(5);

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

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
    return Error(TrimRight(res ? PQresultErrorMessage(res) : PQerrorMessage(conn)));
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

struct Conn::Impl {
  PGconn* pg = nullptr;
  ~Impl() {
    if (pg) PQfinish(pg);
  }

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

  Result<std::shared_ptr<ResultData>> Run(const Context& ctx, std::string_view sql,
                                          const Params& args) {
    if (pg == nullptr) return Fail("connection is closed");
    if (auto e = ctx.Err()) return Fail(*e);
    std::string text(sql);
    std::vector<const char*> values;
    values.reserve(args.size());
    for (const auto& a : args) values.push_back(a ? a->c_str() : nullptr);
    if (!PQsendQueryParams(pg, text.c_str(), static_cast<int>(values.size()), nullptr,
                           values.data(), nullptr, nullptr, 0)) {
      return Fail(Error(TrimRight(PQerrorMessage(pg))));
    }
    std::shared_ptr<ResultData> kept;
    std::optional<Error> failure;
    for (;;) {
      while (PQisBusy(pg)) {
        // Waits at most one slice, then reads whatever arrived: with TLS,
        // decrypted data can sit in the driver while the socket looks idle.
        if (auto w = WaitSocketSlice(ctx, PQsocket(pg), POLLIN); !w) {
          CancelAndDrain();
          return Fail(w.error());
        }
        if (!PQconsumeInput(pg)) return Fail(Error(TrimRight(PQerrorMessage(pg))));
      }
      PGresult* r = PQgetResult(pg);
      if (r == nullptr) break;
      auto data = std::make_shared<ResultData>(r);
      ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
        if (!failure) failure = ResultError(r, pg);
      } else {
        kept = std::move(data);
      }
    }
    if (failure) return Fail(*failure);
    if (!kept) return Fail(Error(TrimRight(PQerrorMessage(pg))));
    return kept;
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), created_at_(Clock::now()) {}

Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const std::string& dsn) {
  if (auto e = ctx.Err()) return Fail(*e);
  const char* keys[] = {"dbname", "fallback_application_name", nullptr};
  const char* values[] = {dsn.c_str(), "steerd", nullptr};
  auto impl = std::make_unique<Impl>();
  impl->pg = PQconnectStartParams(keys, values, 1);
  if (impl->pg == nullptr) return Fail("connect: out of memory");
  if (PQstatus(impl->pg) == CONNECTION_BAD) return Fail(ConnectError(impl->pg));
  PQsetErrorVerbosity(impl->pg, PQERRORS_VERBOSE);
  // Notices (such as "already exists, skipping") are not failures; they are
  // dropped rather than printed by the driver.
  PQsetNoticeProcessor(
      impl->pg, [](void*, const char*) {}, nullptr);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(ConnectError(impl->pg));
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (auto w = WaitSocket(ctx, PQsocket(impl->pg), events); !w) return Fail(w.error());
    st = PQconnectPoll(impl->pg);
  }
  PQsetErrorVerbosity(impl->pg, PQERRORS_DEFAULT);
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

Result<int64_t> Conn::ExecContext(const Context& ctx, std::string_view sql, const Params& args) {
  auto res = impl_->Run(ctx, sql, args);
  if (!res) return Fail(res.error());
  const char* n = PQcmdTuples((*res)->res);
  return (n && *n) ? std::stoll(n) : 0;
}

Result<Rows> Conn::QueryContext(const Context& ctx, std::string_view sql, const Params& args) {
  auto res = impl_->Run(ctx, sql, args);
  if (!res) return Fail(res.error());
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
