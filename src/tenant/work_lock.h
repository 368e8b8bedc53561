#pragma once

// The lock that keeps a tenant's erasure or archive apart from a reconcile
// pass's work on that tenant. A pass reads its tenants once and then works
// through them; without the lock, a tenant erased in the meantime would be
// worked on from the row the pass read, and its database, login role, AI
// credential or a workload with its credential files made again after the
// erasure removed them, with nothing left in the API to remove them; one
// archived in the meantime would get a new generation started after the
// archive answered. A pass holds the lock around its work on one tenant and
// reads the tenant again under it; an erasure holds it from before it
// archives the tenant until its rows are gone, and an archive until the
// state is written, so each waits for the work on that tenant to end, and a
// pass that comes to the tenant meanwhile or after leaves it alone. It is
// an advisory lock of the control database, so it holds between processes
// sharing that database too.
//
// The lock lives on a connection of its own (dbx::Pool::AcquireForHold),
// never on one of the pool its holder works through: a holder whose work
// needs the pool, or a crowd of waiters, can then never take the pool's
// last connection from the work that would end the wait. That connection
// can end under the holder (a server restart, a terminated backend, an
// idle timeout), and the lock with it, free for the next party at once;
// a holder therefore asks Check before each step that makes or removes
// something, and stops or takes the lock anew when it was lost.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "dbx/pool.h"

namespace steerd::tenant {

// The holder a reconcile pass names itself as.
inline constexpr std::string_view kPassHolder = "a reconcile pass";

class TenantWorkHold {
 public:
  // Waits for the lock as long as the context allows; a wait that ends with
  // the deadline before the lock is granted fails with kConflict besides.
  // The holder ("a deletion", "an archive") is what a party refused while
  // this one holds the lock is told holds it (WhoHolds).
  static Result<TenantWorkHold> Take(dbx::Pool& pool, const Context& ctx,
                                     const std::string& tenant_id,
                                     std::string_view holder = kPassHolder);
  // The lock if it is free now; nothing while another holds it.
  static Result<std::optional<TenantWorkHold>> TryTake(dbx::Pool& pool, const Context& ctx,
                                                       const std::string& tenant_id,
                                                       std::string_view holder = kPassHolder);
  // Who holds the tenant's lock now, as its holder named itself; empty when
  // nobody does or the holder cannot be told.
  static std::string WhoHolds(dbx::Pool& pool, const std::string& tenant_id);

  TenantWorkHold(TenantWorkHold&& other) noexcept
      : lease_(std::exchange(other.lease_, std::nullopt)),
        tenant_id_(std::move(other.tenant_id_)) {}
  TenantWorkHold& operator=(TenantWorkHold&& other) noexcept;
  TenantWorkHold(const TenantWorkHold&) = delete;
  TenantWorkHold& operator=(const TenantWorkHold&) = delete;
  ~TenantWorkHold() { Release(); }

  // Whether the lock is still this holder's. Fails when it was lost with its
  // connection, or cannot be told within a few seconds, which a holder must
  // take as lost too; the hold is given up then.
  Status Check(const Context& ctx);

  // Gives the lock up and the connection back. A lock that cannot be given
  // up goes with its connection, which is closed instead of reused.
  void Release();

 private:
  TenantWorkHold(dbx::Lease lease, std::string tenant_id)
      : lease_(std::move(lease)), tenant_id_(std::move(tenant_id)) {}

  std::optional<dbx::Lease> lease_;
  std::string tenant_id_;
};

}  // namespace steerd::tenant
