#pragma once

// One short-lived administrative pool per server operation: such operations
// are rare (provisioning, reset, deletion), so nothing is kept open between
// them and calls never share a connection.

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "dbx/pool.h"

namespace steerd::tenantdb {

// A pool that has proved the server answers; closed when the holder ends.
class Session {
 public:
  static Result<Session> Open(const Context& ctx, const std::string& dsn);
  Session(Session&&) = default;
  Session& operator=(Session&&) = default;
  ~Session();

  dbx::Pool& operator*() const { return *pool_; }
  dbx::Pool* operator->() const { return pool_.get(); }

  // The single boolean a query returns.
  Result<bool> QueryBool(const Context& ctx, std::string_view sql, const std::string& arg);

 private:
  explicit Session(std::shared_ptr<dbx::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<dbx::Pool> pool_;
};

}  // namespace steerd::tenantdb
