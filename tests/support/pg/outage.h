#pragma once

// A database of the test server going away as it does in an outage: no new
// connection, the open ones broken. Back again, it takes connections.

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "dbx/conn.h"
#include "support/pg/test_database.h"

namespace steerd::testpg {

inline Status DatabaseDown(const Context& ctx, const std::string& name, bool down) {
  auto server = ServerDSN();
  if (!server) return Fail(server.error());
  auto admin = dbx::Conn::Connect(ctx, *server);
  if (!admin) return Fail(admin.error());
  const std::string allow = down ? "false" : "true";
  if (auto r =
          (*admin)->ExecContext(ctx, "ALTER DATABASE " + name + " WITH ALLOW_CONNECTIONS " + allow);
      !r) {
    return Fail(r.error());
  }
  if (!down) return {};
  auto r = (*admin)->ExecContext(
      ctx, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'");
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace steerd::testpg
