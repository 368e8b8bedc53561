#pragma once

// A tenant database manager on the throwaway PostgreSQL server of the tests.

#include <cstdlib>
#include <string>
#include <utility>

#include "support/pg/test_database.h"
#include "tenantdb/manager.h"

namespace steerd::testpg {

// Cluster "test", the server's own connection string as the administrator's,
// the workloads' connections to its TCP port, and the secret the passwords
// derive from.
inline Result<tenantdb::Settings> TenantDBSettings(std::string secret) {
  auto server = ServerDSN();
  if (!server) return Fail(server.error());
  const char* port = std::getenv("STEERD_TEST_PG_PORT");
  if (port == nullptr || *port == '\0') return Fail("STEERD_TEST_PG_PORT is not set");
  tenantdb::Settings s;
  s.Cluster = "test";
  s.AdminDSN = *server;
  s.AppHost = std::string("127.0.0.1:") + port;
  s.Secret = std::move(secret);
  return s;
}

}  // namespace steerd::testpg
