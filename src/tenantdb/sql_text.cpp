#include "tenantdb/sql_text.h"

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>

namespace steerd::tenantdb {
namespace {

// The driver's escaping and password functions want a connection object but
// use it only for its settings; an object whose options are refused before
// any connection attempt keeps them off the network. Its encoding is
// SQL_ASCII and standard_conforming_strings is assumed off, so literals with
// a backslash come out in the E'' form every server reads alike.
struct Offline {
  Offline() : conn(PQconnectStart("sslmode=refused-offline"), &PQfinish) {
    if (!conn) throw std::runtime_error("libpq: out of memory");
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn;
};

PGconn* OfflineConn() {
  thread_local Offline offline;
  return offline.conn.get();
}

std::string Take(char* text, const char* what) {
  if (text == nullptr) throw std::runtime_error(std::string("libpq: cannot escape ") + what);
  std::string out(text);
  PQfreemem(text);
  return out;
}

}  // namespace

std::string QuoteLiteral(std::string_view text) {
  return Take(PQescapeLiteral(OfflineConn(), text.data(), text.size()), "literal");
}

Result<std::string> ScramVerifier(std::string_view password, std::string_view role) {
  std::string pw(password), user(role);
  char* v = PQencryptPasswordConn(OfflineConn(), pw.c_str(), user.c_str(), "scram-sha-256");
  if (v == nullptr) {
    return Fail(std::string("encrypt password: ") + PQerrorMessage(OfflineConn()));
  }
  std::string out(v);
  PQfreemem(v);
  return out;
}

}  // namespace steerd::tenantdb
