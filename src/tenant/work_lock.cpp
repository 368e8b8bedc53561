#include "tenant/work_lock.h"

#include <fmt/core.h>

#include <string_view>
#include <utility>

namespace steerd::tenant {
namespace {

// The two-key form keeps these apart from the single-key locks taken
// elsewhere; the first key names the tenant work lock, the second the
// tenant. Two ids that hash alike only make their tenants wait for each
// other. The holder's name goes on its connection in the same statement,
// so a waiter turned away can be told who kept the lock.
constexpr std::string_view kLock =
    "SELECT set_config('application_name', $2, false), pg_advisory_lock(7903, hashtext($1))";
constexpr std::string_view kTryLock =
    "SELECT pg_try_advisory_lock(7903, hashtext($1)), set_config('application_name', $2, false)";
constexpr std::string_view kUnlock = "SELECT pg_advisory_unlock(7903, hashtext($1))";

// A lock of the two-key form shows in pg_locks with its keys as classid and
// objid (an oid, so the hash is read unsigned) and objsubid 2.
#define STEERD_TENANT_LOCK_ROW                                                        \
  "l.locktype = 'advisory' AND l.classid = 7903 AND l.objid = hashtext($1)::oid AND " \
  "l.objsubid = 2 AND l.granted AND l.database = (SELECT oid FROM pg_database WHERE " \
  "datname = current_database())"

constexpr std::string_view kStillHeld =
    "SELECT EXISTS (SELECT 1 FROM pg_locks l WHERE l.pid = pg_backend_pid() "
    "AND " STEERD_TENANT_LOCK_ROW ")";
constexpr std::string_view kHolder =
    "SELECT a.application_name FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
    "WHERE " STEERD_TENANT_LOCK_ROW;

#undef STEERD_TENANT_LOCK_ROW

// What a holder's connection is named; the holder follows it.
constexpr std::string_view kHolderPrefix = "steerd tenant work: ";

// Giving the lock up, checking it and asking who holds it are each one
// short statement; a server that does not answer in time loses the
// connection, and the lock with it.
constexpr std::chrono::seconds kShortBound{5};

std::string HolderName(std::string_view holder) {
  return std::string(kHolderPrefix) + std::string(holder);
}

}  // namespace

Result<TenantWorkHold> TenantWorkHold::Take(dbx::Pool& pool, const Context& ctx,
                                            const std::string& tenant_id, std::string_view holder) {
  auto lease = pool.AcquireForHold(ctx);
  if (!lease) return Fail(lease.error());
  if (auto r = lease->ExecContext(ctx, kLock, dbx::Args(tenant_id, HolderName(holder))); !r) {
    // A wait cut short may still have been granted on the server.
    lease->Discard();
    if (r.error().Is(ErrorKind::kDeadline)) return Fail(r.error().As(ErrorKind::kConflict));
    return Fail(r.error());
  }
  return TenantWorkHold(std::move(*lease), tenant_id);
}

Result<std::optional<TenantWorkHold>> TenantWorkHold::TryTake(dbx::Pool& pool, const Context& ctx,
                                                              const std::string& tenant_id,
                                                              std::string_view holder) {
  auto lease = pool.AcquireForHold(ctx);
  if (!lease) return Fail(lease.error());
  bool taken = false;
  auto row = lease->QueryRowContext(ctx, kTryLock, dbx::Args(tenant_id, HolderName(holder)));
  if (auto st = row ? row->Get(0, taken) : Status(Fail(row.error())); !st) {
    // An answer lost on the way may still have been a grant.
    lease->Discard();
    return Fail(st.error());
  }
  if (!taken) return std::optional<TenantWorkHold>();
  return std::optional<TenantWorkHold>(TenantWorkHold(std::move(*lease), tenant_id));
}

std::string TenantWorkHold::WhoHolds(dbx::Pool& pool, const std::string& tenant_id) {
  // Asked once a wait has run out, when the caller's own deadline is gone.
  auto row = pool.QueryRowContext(Context::WithTimeout(Context::Background(), kShortBound), kHolder,
                                  dbx::Args(tenant_id));
  std::string name;
  if (!row || !row->Get(0, name)) return {};
  if (!name.starts_with(kHolderPrefix)) return {};
  return name.substr(kHolderPrefix.size());
}

TenantWorkHold& TenantWorkHold::operator=(TenantWorkHold&& other) noexcept {
  if (this != &other) {
    Release();
    lease_ = std::exchange(other.lease_, std::nullopt);
    tenant_id_ = std::move(other.tenant_id_);
  }
  return *this;
}

Status TenantWorkHold::Check(const Context& ctx) {
  if (!lease_) return Fail(fmt::format("the work lock on tenant {} was given up", tenant_id_));
  bool held = false;
  auto row = lease_->QueryRowContext(Context::WithTimeout(ctx, kShortBound), kStillHeld,
                                     dbx::Args(tenant_id_));
  Status st = row ? row->Get(0, held) : Status(Fail(row.error()));
  if (st && held) return {};
  // Whatever the connection still holds cannot be trusted: it goes.
  lease_->Discard();
  lease_.reset();
  if (!st) {
    return Wrap(st.error(),
                fmt::format("the work lock on tenant {} was lost with its connection", tenant_id_));
  }
  return Fail(fmt::format("the work lock on tenant {} was lost", tenant_id_));
}

void TenantWorkHold::Release() {
  if (!lease_) return;
  auto unlocked = lease_->ExecContext(Context::WithTimeout(Context::Background(), kShortBound),
                                      kUnlock, dbx::Args(tenant_id_));
  if (!unlocked) lease_->Discard();
  lease_.reset();
}

}  // namespace steerd::tenant
