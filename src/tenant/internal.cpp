/*
 * Guards two choices that must be unique across tenants: a new tunnel address and a workload
 * instance name. Both functions take an advisory lock first and only then read the existing
 * tenants, so a concurrent transaction waits instead of deciding on the same state. The caller
 * must store the result in the same transaction, since the lock goes when that ends.
 */
#include "tenant/internal.h"

#include <fmt/core.h>

#include <limits>
#include <vector>

#include "core/quote.h"
#include "naming/tunnel.h"
#include "naming/workload_instance.h"
#include "tenant/service.h"

namespace steerd::tenant::internal {
namespace {

// Blocks until the lock is free; PostgreSQL releases it at commit or rollback, so there is no
// unlock.
constexpr std::string_view kAdvisoryXactLock = "SELECT pg_advisory_xact_lock($1)";

Status Lock(dbx::Tx& tx, const Context& ctx, int64_t key) {
  auto r = tx.ExecContext(ctx, kAdvisoryXactLock, dbx::Args(key));
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

Result<std::string> AllocateTunnelAddress(dbx::Tx& tx, db::Queries& tq, const Context& ctx) {
  if (auto st = Lock(tx, ctx, kTunnelLockKey); !st) return Fail(st.error());
  auto stored = tq.tenants.ListTenantTunnelIPs(ctx);
  if (!stored) return Fail(stored.error());
  // The edge's own address counts as taken, though no tenant row need hold it.
  std::vector<std::string> used = {std::string(naming::kTenantTunnelEdgeAddress)};
  for (const auto& ip : *stored) {
    if (ip) used.push_back(*ip);
  }
  return naming::AllocateTunnelIP(naming::kTenantTunnelPrefix, used);
}

Status CheckInstanceFree(dbx::Tx& tx, db::Queries& tq, const Context& ctx,
                         const std::string& slug) {
  if (auto st = Lock(tx, ctx, kInstanceLockKey); !st) return st;
  auto tenants = tq.tenants.ListTenants(
      ctx, db::ListTenantsParams{std::nullopt, 0, std::numeric_limits<int32_t>::max()});
  if (!tenants) return Fail(tenants.error());
  const std::string instance = naming::WorkloadInstance(slug);
  for (const auto& other : *tenants) {
    if (other.Slug == slug) continue;
    // Compares derived names, not slugs, since two different slugs can yield the same instance
    // name.
    if (naming::WorkloadInstance(other.Slug) == instance) {
      return Fail(ErrorKind::kConflict,
                  fmt::format("slug {} has the workload instance name {} of tenant {}", Quote(slug),
                              Quote(instance), Quote(other.Slug)));
    }
  }
  return {};
}

}  // namespace steerd::tenant::internal
