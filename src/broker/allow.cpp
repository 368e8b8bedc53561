/*
 * Both questions come down to one lookup of the lower-cased host in the route table, where a
 * missing row becomes an empty optional and so a plain refusal, while other database failures pass
 * on as errors.
 */
#include "broker/allow.h"

#include "broker/url.h"
#include "core/text.h"

namespace steerd::broker {

Result<std::optional<db::TenantRoute>> DBRedirectAllower::Route(const Context& ctx,
                                                                const std::string& host) {
  auto route = q_.GetRouteByHost(ctx, ToLower(host));
  if (!route) {
    if (route.error().Is(ErrorKind::kNoRows)) return std::optional<db::TenantRoute>();
    return Fail(route.error());
  }
  return std::optional<db::TenantRoute>(std::move(*route));
}

Result<bool> DBRedirectAllower::Allow(const Context& ctx, const std::string& tenant,
                                      const std::string& redirect_uri) {
  auto url = ParseUrl(redirect_uri);
  // The URI's own shape is judged first, so a bad one is refused without a query.
  if (!url || url->scheme != "https" || url->host.empty() || url->path != kTenantCallbackPath) {
    return false;
  }
  // The port stays part of the host: a URI naming one only matches a route
  // stored with it.
  auto route = Route(ctx, url->host);
  if (!route) return Fail(route.error());
  // A known host is not enough: a route of another tenant is refused too.
  return route->has_value() && (*route)->TenantID == tenant;
}

Result<bool> DBRedirectAllower::AllowHost(const Context& ctx, const std::string& host) {
  auto route = Route(ctx, host);
  if (!route) return Fail(route.error());
  return route->has_value();
}

}  // namespace steerd::broker
