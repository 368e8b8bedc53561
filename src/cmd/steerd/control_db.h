#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/file.h"
#include "core/context.h"
#include "core/error.h"
#include "dbx/pool.h"

namespace steerd::cmd {

// Where a connection string leads: the server (host list and port as
// written, empty for the driver's defaults) and the user it signs in as.
struct ServerAddress {
  std::string host;
  std::string port;
  std::string user;
};
Result<ServerAddress> AddressOf(std::string_view dsn);

// Creates the database the control connection string names, through the
// administrative connection, owned by the control connection's user, who is
// the only role besides superusers that may connect to it. Only a
// failure with SQLSTATE 3D000 (no such database) leads to a creation; any
// other failure comes back unchanged. The administrative connection must
// lead to the same server as the control connection: created anywhere else,
// the database would never be found by the control connection.
Status CreateMissingDatabase(const Context& ctx, const config::Database& db,
                             const Error& open_failure);

// The control pool, migrated, with the pool limits read from the
// environment. A missing database is created once and opened again.
Result<std::shared_ptr<dbx::Pool>> OpenControlDatabase(const Context& ctx,
                                                       const config::Database& db);

}  // namespace steerd::cmd
