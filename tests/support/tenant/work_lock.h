#pragma once

// What tests of the tenant work lock do to the server: end the session that
// holds a tenant's lock, as a server restart, an operator or an idle timeout
// would, and tell when some session waits for an advisory lock.

#include <chrono>
#include <string>
#include <thread>

#include "core/context.h"
#include "dbx/pool.h"

namespace steerd::testwork {

// How many sessions holding the tenant's work lock were ended (0 or 1);
// -1 when the server could not be asked.
inline int EndHolder(dbx::Pool& pool, const Context& ctx, const std::string& tenant_id) {
  auto row = pool.QueryRowContext(
      ctx,
      "SELECT count(pg_terminate_backend(pid)) FROM pg_locks WHERE locktype = 'advisory' AND "
      "classid = 7903 AND objid = hashtext($1)::oid AND objsubid = 2 AND granted",
      dbx::Args(tenant_id));
  return row ? std::stoi(std::string(row->Text(0))) : -1;
}

// Whether a session of the pool's database comes to wait for an advisory
// lock within the bound.
inline bool SomeoneAwaitsALock(dbx::Pool& pool, const Context& ctx,
                               std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    auto row = pool.QueryRowContext(
        ctx,
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock' AND wait_event = 'advisory'");
    if (row && row->Text(0) != "0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace steerd::testwork
