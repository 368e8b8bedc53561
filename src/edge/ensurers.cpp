/*
 * Both ensurers look a row up first and let the outcome choose the next step: kNoRows leads to an
 * insert, and any other lookup error goes straight back to the caller. They part ways on a row
 * that exists: a route is checked for its tenant and updated, a mail row is left alone.
 */
#include "edge/ensurers.h"

#include <fmt/core.h>

#include "core/id.h"
#include "core/quote.h"
#include "tenant/service.h"

namespace steerd::edge {
namespace {

constexpr std::string_view kActive = "active";

}  // namespace

Status DBRouteEnsurer::EnsureRoute(const Context& ctx, const reconcile::RouteSpec& spec) {
  const int64_t now = NowMillis();
  auto existing = routes_.GetRouteByHost(ctx, spec.Host);
  if (!existing) {
    // Only a lookup that found nothing may lead to an insert; a query that failed does not tell
    // whether the host is taken.
    if (!existing.error().Is(ErrorKind::kNoRows)) return Fail(existing.error());
    auto created = routes_.CreateRoute(
        ctx, db::CreateRouteParams{NewID(), spec.TenantID, spec.Host, spec.UpstreamKind,
                                   spec.UpstreamTarget, std::string(kActive), now, now});
    if (!created) return Fail(created.error());
    return {};
  }
  // Must come before the update, which names the route by id alone and carries no tenant to check.
  if (existing->TenantID != spec.TenantID) {
    return Fail(ErrorKind::kConflict,
                fmt::format("host {} is routed to tenant {}, not to tenant {}", Quote(spec.Host),
                            existing->TenantID, spec.TenantID));
  }
  auto updated = routes_.UpdateRoute(
      ctx, db::UpdateRouteParams{existing->ID, spec.UpstreamKind, spec.UpstreamTarget,
                                 std::string(kActive), now});
  if (!updated) return Fail(updated.error());
  return {};
}

Status DBMailEnsurer::EnsureAddress(const Context& ctx, const std::string& tenant_id,
                                    const std::string& slug) {
  auto existing = mail_.GetTenantMailByTenant(ctx, tenant_id);
  if (existing) return {};
  if (!existing.error().Is(ErrorKind::kNoRows)) return Fail(existing.error());
  auto created = mail_.CreateTenantMail(ctx, tenant::NewMailRow(tenant_id, slug, domain_));
  if (!created) return Fail(created.error());
  return {};
}

}  // namespace steerd::edge
