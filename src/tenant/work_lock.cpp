#include "tenant/work_lock.h"

#include <string_view>
#include <utility>

namespace steerd::tenant {
namespace {

// The two-key form keeps these apart from the single-key locks taken
// elsewhere; the first key names the tenant work lock, the second the
// tenant. Two ids that hash alike only make their tenants wait for each
// other.
constexpr std::string_view kLock = "SELECT pg_advisory_lock(7903, hashtext($1))";
constexpr std::string_view kTryLock = "SELECT pg_try_advisory_lock(7903, hashtext($1))";
constexpr std::string_view kUnlock = "SELECT pg_advisory_unlock(7903, hashtext($1))";

// Giving the lock up is one short statement; a server that does not answer
// it in time loses the connection, and the lock with it.
constexpr std::chrono::seconds kUnlockBound{5};

}  // namespace

Result<TenantWorkHold> TenantWorkHold::Take(dbx::Pool& pool, const Context& ctx,
                                            const std::string& tenant_id) {
  auto lease = pool.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  if (auto r = lease->ExecContext(ctx, kLock, dbx::Args(tenant_id)); !r) {
    // A wait cut short may still have been granted on the server.
    lease->Discard();
    if (r.error().Is(ErrorKind::kDeadline)) return Fail(r.error().As(ErrorKind::kConflict));
    return Fail(r.error());
  }
  return TenantWorkHold(std::move(*lease), tenant_id);
}

Result<std::optional<TenantWorkHold>> TenantWorkHold::TryTake(dbx::Pool& pool, const Context& ctx,
                                                              const std::string& tenant_id) {
  auto lease = pool.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  bool taken = false;
  auto row = lease->QueryRowContext(ctx, kTryLock, dbx::Args(tenant_id));
  if (auto st = row ? row->Get(0, taken) : Status(Fail(row.error())); !st) {
    // An answer lost on the way may still have been a grant.
    lease->Discard();
    return Fail(st.error());
  }
  if (!taken) return std::optional<TenantWorkHold>();
  return std::optional<TenantWorkHold>(TenantWorkHold(std::move(*lease), tenant_id));
}

TenantWorkHold& TenantWorkHold::operator=(TenantWorkHold&& other) noexcept {
  if (this != &other) {
    Release();
    lease_ = std::exchange(other.lease_, std::nullopt);
    tenant_id_ = std::move(other.tenant_id_);
  }
  return *this;
}

void TenantWorkHold::Release() {
  if (!lease_) return;
  auto unlocked = lease_->ExecContext(Context::WithTimeout(Context::Background(), kUnlockBound),
                                      kUnlock, dbx::Args(tenant_id_));
  if (!unlocked) lease_->Discard();
  lease_.reset();
}

}  // namespace steerd::tenant
