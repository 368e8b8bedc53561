#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "dbx/pool.h"
#include "dbx/pool_config.h"
#include "dbx/schema.h"

namespace steerd::dbx {

// A pool that has proved the database answers: "open postgres: ..." for a
// connection string the driver refuses, "ping postgres: ..." when the first
// connection fails (the server's SQLSTATE, e.g. 3D000 for a missing database,
// stays testable). The pool is closed on failure.
Result<std::shared_ptr<Pool>> OpenUnmigrated(const Context& ctx, const std::string& dsn,
                                             const PoolConfig& config);

// OpenUnmigrated followed by Migrate; a migration failure closes the pool and
// is returned unchanged.
Result<std::shared_ptr<Pool>> Open(const Context& ctx, const std::string& dsn, const Schema& schema,
                                   const PoolConfig& config);

// The error that explains a failed ping. A failure that already carries the
// server's SQLSTATE, or that is the context's, is returned unchanged;
// otherwise one direct connection runs the empty statement and its error, if
// any, is returned instead.
Error PingReason(const Context& ctx, const std::string& dsn, const Error& ping_err);

}  // namespace steerd::dbx
