#include "dbx/notify.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>

#include "core/ascii.h"

namespace steerd::dbx {
namespace {

std::string DriverError(PGconn* conn) {
  return std::string(conn ? TrimRight(PQerrorMessage(conn), " \n") : "out of memory");
}

}  // namespace

struct ChannelListener::Session {
  PGconn* conn = nullptr;
  ~Session() {
    if (conn) PQfinish(conn);
  }
};

ChannelListener::ChannelListener(std::unique_ptr<Session> session) : session_(std::move(session)) {}

ChannelListener::~ChannelListener() = default;

Result<std::unique_ptr<ChannelListener>> ChannelListener::Open(const std::string& dsn,
                                                               std::string_view channel) {
  auto session = std::make_unique<Session>();
  const char* keys[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {dsn.c_str(), "5", nullptr};
  session->conn = PQconnectdbParams(keys, values, 1);
  PGconn* conn = session->conn;
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) return Fail(DriverError(conn));
  // The channel is an identifier: quoted, so no text can change the statement.
  char* quoted = PQescapeIdentifier(conn, channel.data(), channel.size());
  if (quoted == nullptr) return Fail(DriverError(conn));
  std::string sql = "LISTEN " + std::string(quoted);
  PQfreemem(quoted);
  PGresult* r = PQexec(conn, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  if (!ok) return Fail(DriverError(conn));
  return std::unique_ptr<ChannelListener>(new ChannelListener(std::move(session)));
}

Result<std::vector<std::string>> ChannelListener::Wait(std::chrono::milliseconds timeout) {
  PGconn* conn = session_->conn;
  std::vector<std::string> payloads;
  pollfd p{PQsocket(conn), POLLIN, 0};
  int n = poll(&p, 1, static_cast<int>(timeout.count()));
  if (n < 0 && errno != EINTR) return Fail(DriverError(conn));
  if (n <= 0) return payloads;
  if (!PQconsumeInput(conn)) return Fail(DriverError(conn));
  while (PGnotify* note = PQnotifies(conn)) {
    payloads.emplace_back(note->extra ? note->extra : "");
    PQfreemem(note);
  }
  return payloads;
}

}  // namespace steerd::dbx
