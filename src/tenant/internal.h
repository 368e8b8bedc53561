#pragma once

// Helpers shared by the service's source files. Private to the tenant module.

#include <optional>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "db/queries.h"
#include "dbx/pool.h"
#include "dbx/tx.h"

namespace steerd::tenant::internal {

// Runs fn(queries on the transaction, transaction) in one transaction:
// committed when fn succeeds, rolled back on every failure (fn's or the
// commit's), so nothing partial is left.
template <typename Fn>
auto InTransaction(dbx::Pool& pool, const db::Queries& q, const Context& ctx, Fn&& fn)
    -> decltype(fn(std::declval<db::Queries&>(), std::declval<dbx::Tx&>())) {
  auto tx = pool.Begin(ctx);
  if (!tx) return Fail(tx.error());
  db::Queries tq = q.WithTx(**tx);
  auto out = fn(tq, **tx);
  if (!out) {
    (void)(*tx)->Rollback(ctx);
    return out;
  }
  if (auto st = (*tx)->Commit(ctx); !st) return Fail(st.error());
  return out;
}

// Takes the lowest free tunnel address under the advisory lock, which the
// transaction holds until it ends. A full network fails with
// "no free address left in 10.79.1.0/24".
Result<std::string> AllocateTunnelAddress(dbx::Tx& tx, db::Queries& tq, const Context& ctx);

// Refuses (kConflict) a new tenant whose workload instance name another
// tenant already has: the two would share units, directories and blob
// storage. Takes an advisory lock so that concurrent creations check one
// after the other; an equal slug is left to the slug's unique index.
Status CheckInstanceFree(dbx::Tx& tx, db::Queries& tq, const Context& ctx, const std::string& slug);

}  // namespace steerd::tenant::internal
