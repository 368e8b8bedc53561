/*
 * Pings a PostgreSQL server by opening a new libpq connection, running SELECT 1 and closing it
 * again, so nothing is kept between pings. A failure of either step returns libpq's own error
 * text.
 */
#include "support/api/pq_pinger.h"

#include <libpq-fe.h>

#include <memory>

namespace steerd::testing {

Status PqPinger::Ping(const Context& ctx) {
  if (auto st = ctx.Check(); !st) return st;
  const char* keys[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {dsn_.c_str(), "3", nullptr};
  // The last argument, 1, is expand_dbname: it lets dsn_ be a whole connection string or URI
  // passed as dbname.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 1), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    std::string why = PQerrorMessage(conn.get());
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return Fail(why);
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), "SELECT 1"), PQclear);
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return Fail(PQerrorMessage(conn.get()));
  return {};
}

}  // namespace steerd::testing
