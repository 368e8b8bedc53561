#include "tenantdb/console.h"

#include <fmt/core.h>
#include <libpq-fe.h>
#include <poll.h>

#include <memory>

#include "dbx/pg_internal.h"
#include "dbx/transient.h"
#include "tenantdb/statement_kind.h"

namespace steerd::tenantdb {
namespace {

// The server ends a statement before the call's own deadline, so a long
// statement normally comes back as the server's refusal.
constexpr std::string_view kTimeouts =
    "-c statement_timeout=30000 -c lock_timeout=5000 -c idle_in_transaction_session_timeout=10000";

// SQLSTATE of a sign-in whose password the server refused.
constexpr std::string_view kInvalidPassword = "28P01";

struct PgConn {
  PGconn* pg = nullptr;
  ~PgConn() { Close(); }
  void Close() {
    if (pg) PQfinish(pg);
    pg = nullptr;
  }
};

struct PgResult {
  PGresult* res;
  explicit PgResult(PGresult* r) : res(r) {}
  ~PgResult() { PQclear(res); }
};

void CancelRunning(PGconn* pg) {
  if (PGcancel* c = PQgetCancel(pg)) {
    char buf[256];
    PQcancel(c, buf, sizeof buf);
    PQfreeCancel(c);
  }
}

Status Connect(const Context& ctx, PgConn& conn, const std::string& dsn, bool write) {
  conn.Close();
  std::string options(kTimeouts);
  if (!write) options += " -c default_transaction_read_only=on";
  // Later keywords override what the expanded connection string says.
  const char* keys[] = {"dbname", "options", "fallback_application_name", nullptr};
  const char* values[] = {dsn.c_str(), options.c_str(), "steerd-console", nullptr};
  conn.pg = PQconnectStartParams(keys, values, 1);
  if (conn.pg == nullptr) return Fail("connect: out of memory");
  // The driver's own account of a string it cannot parse may quote the
  // string, password and all; it is not passed on.
  if (PQstatus(conn.pg) == CONNECTION_BAD) return Fail("the tenant connection string is invalid");
  PQsetErrorVerbosity(conn.pg, PQERRORS_VERBOSE);
  PQsetNoticeProcessor(
      conn.pg, [](void*, const char*) {}, nullptr);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(dbx::Unreachable(dbx::ConnectError(conn.pg)));
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (auto w = dbx::WaitSocket(ctx, PQsocket(conn.pg), events); !w) return Fail(w.error());
    st = PQconnectPoll(conn.pg);
  }
  PQsetErrorVerbosity(conn.pg, PQERRORS_DEFAULT);
  return {};
}

// The next result of what was sent, waiting in slices so the context can
// end it; null once every result is read. When the context ends, the running
// statement is cancelled and the connection is abandoned with the call.
Result<std::unique_ptr<PgResult>> Next(const Context& ctx, PGconn* pg) {
  while (PQisBusy(pg)) {
    if (auto w = dbx::WaitSocketSlice(ctx, PQsocket(pg), POLLIN); !w) {
      CancelRunning(pg);
      return Fail(w.error());
    }
    if (!PQconsumeInput(pg)) return Fail(std::string(PQerrorMessage(pg)));
  }
  PGresult* r = PQgetResult(pg);
  if (r == nullptr) return std::unique_ptr<PgResult>();
  return std::make_unique<PgResult>(r);
}

bool Failed(const PGresult* r) {
  ExecStatusType st = PQresultStatus(r);
  return st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR;
}

// Sends the text as one parameterless statement of the extended protocol,
// which the server refuses to split into several.
Status Send(PGconn* pg, std::string_view sql) {
  const std::string text(sql);
  if (!PQsendQueryParams(pg, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
    return Fail(std::string(PQerrorMessage(pg)));
  }
  return {};
}

// Runs one statement of ours, discarding what it returns.
Status Run(const Context& ctx, PGconn* pg, std::string_view sql) {
  if (auto st = Send(pg, sql); !st) return st;
  std::optional<Error> failure;
  for (;;) {
    auto r = Next(ctx, pg);
    if (!r) return Fail(r.error());
    if (!*r) break;
    if (Failed((*r)->res) && !failure) failure = dbx::ResultError((*r)->res, pg);
  }
  if (failure) return Fail(*failure);
  return {};
}

std::optional<std::string> Cell(const PGresult* r, int col) {
  if (PQgetisnull(r, 0, col)) return std::nullopt;
  const size_t len = static_cast<size_t>(PQgetlength(r, 0, col));
  const char* v = PQgetvalue(r, 0, col);
  if (len <= kConsoleValueBytes) return std::string(v, len);
  std::string out(v, kConsoleValueBytes);
  out += kConsoleCutMarker;
  return out;
}

// What holding the row costs against the answer's budget.
size_t RowBytes(const std::vector<std::optional<std::string>>& row) {
  size_t n = sizeof(row);
  for (const auto& cell : row) n += sizeof(cell) + (cell ? cell->size() : 0);
  return n;
}

// Reads the statement's results row by row; rows beyond the limit or the
// answer's budget are never kept. A read is cancelled once either is passed;
// a write runs to its end, since cancelling it would undo it.
Result<ConsoleResult> Render(const Context& ctx, PGconn* pg, bool write, int row_limit) {
  ConsoleResult out;
  out.read_only = !write;
  bool have_columns = false;
  bool cancelled = false;
  size_t bytes = 0;
  std::optional<Error> failure;
  for (;;) {
    auto next = Next(ctx, pg);
    if (!next) return Fail(next.error());
    if (!*next) break;
    const PGresult* r = (*next)->res;
    if (Failed(r)) {
      // The cancel asked for after the limit is no failure of the statement.
      if (!failure && !cancelled) failure = dbx::ResultError(r, pg);
      continue;
    }
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // The console has no data stream to offer; the connection closes with
      // the call, which ends the copy unfinished.
      return Fail(
          Error::Db("COPY to or from the client is not supported by the SQL console", "0A000"));
    }
    if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK) continue;
    if (!have_columns) {
      have_columns = true;
      for (int i = 0; i < PQnfields(r); ++i) out.columns.emplace_back(PQfname(r, i));
    }
    if (st != PGRES_SINGLE_TUPLE || out.truncated) continue;
    auto stop = [&] {
      out.truncated = true;
      if (!write) {
        CancelRunning(pg);
        cancelled = true;
      }
    };
    if (out.rows.size() >= static_cast<size_t>(row_limit)) {
      stop();
      continue;
    }
    std::vector<std::optional<std::string>> row;
    row.reserve(out.columns.size());
    for (int i = 0; i < PQnfields(r); ++i) row.push_back(Cell(r, i));
    const size_t cost = RowBytes(row);
    if (!out.rows.empty() && bytes + cost > kConsoleAnswerBytes) {
      stop();
      continue;
    }
    bytes += cost;
    out.rows.push_back(std::move(row));
  }
  if (failure) return Fail(*failure);
  if (out.columns.empty()) {
    out.rows.clear();
    out.command = "OK";
  }
  return out;
}

}  // namespace

// Signs in as the tenant's role. The role can set its own password from a
// DO block or a function, which the refusal of role statements never sees;
// the derived password is then set again rather than locking the console out
// until the tenant's database is next ensured.
Status SignIn(const Context& ctx, PgConn& conn, const std::string& dsn, bool write,
              const RestorePassword& restore) {
  auto st = Connect(ctx, conn, dsn, write);
  if (st || !restore || st.error().SqlState() != kInvalidPassword) return st;
  if (auto restored = restore(ctx); !restored) {
    return Fail(Error::Join({st.error(), restored.error().Wrap("restore the role's password")}));
  }
  return Connect(ctx, conn, dsn, write);
}

Result<ConsoleResult> RunConsoleStatement(const Context& parent, const std::string& dsn,
                                          std::string_view sql, bool write, int row_limit,
                                          const RestorePassword& restore) {
  // The tenant's role may change its own password and lock its own
  // database; its workload and this console would then be locked out.
  if (auto command = RoleOrDatabaseCommand(sql)) {
    return Fail(Error::Db(fmt::format("the SQL console does not run {}: the tenant's role and "
                                      "database are kept by steerd",
                                      *command),
                          "42501"));
  }
  const Context ctx = Context::WithTimeout(parent, kConsoleDeadline);
  PgConn conn;
  if (auto st = SignIn(ctx, conn, dsn, write, restore); !st) {
    // A refused login is no refusal of the statement: the server's code is
    // left behind so the caller sees a failure of its own, or an outage to
    // wait out when the database cannot be reached for the moment.
    Error err("open tenant database: " + st.error().Message());
    if (st.error().Is(ErrorKind::kUnavailable)) err = err.As(ErrorKind::kUnavailable);
    return Fail(err);
  }
  PGconn* pg = conn.pg;
  if (!write) {
    // The snapshot taken here fixes the transaction's mode: the text can no
    // longer set it to read-write.
    if (auto st = Run(ctx, pg, "BEGIN READ ONLY"); !st) return Fail(st.error().Wrap("begin"));
    if (auto st = Run(ctx, pg, "SELECT 1"); !st) return Fail(st.error().Wrap("begin"));
  }
  if (auto st = Send(pg, sql); !st) return Fail(st.error());
  if (!PQsetSingleRowMode(pg)) return Fail("single-row mode refused");
  auto result = Render(ctx, pg, write, row_limit);
  if (!result) return result;
  // A read has nothing to keep; a write committed with its statement.
  if (!write) {
    if (auto st = Run(ctx, pg, "ROLLBACK"); !st) return Fail(st.error().Wrap("end read"));
  }
  return result;
}

}  // namespace steerd::tenantdb
