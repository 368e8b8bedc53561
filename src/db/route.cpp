#include <algorithm>

#include "db/route_queries.h"
#include "db/run.h"
#include "db/tenant_row.h"

namespace steerd::db {
namespace {

#define STEERD_ROUTE_COLUMNS_OF(q)                                                             \
  q "id, " q "tenant_id, " q "host, " q "upstream_kind, " q "upstream_target, " q "status, " q \
    "created_at, " q "updated_at"

#define STEERD_ROUTE_COLUMNS STEERD_ROUTE_COLUMNS_OF("")

Status ScanRoute(const dbx::Row& row, TenantRoute& r) {
  return row.Scan(r.ID, r.TenantID, r.Host, r.UpstreamKind, r.UpstreamTarget, r.Status, r.CreatedAt,
                  r.UpdatedAt);
}

Status ScanKeptRoute(const dbx::Row& row, ListKeptRoutesRow& k) {
  TenantRoute& r = k.route;
  return row.Scan(r.ID, r.TenantID, r.Host, r.UpstreamKind, r.UpstreamTarget, r.Status, r.CreatedAt,
                  r.UpdatedAt, k.served);
}

constexpr std::string_view kCreateRoute =
    "-- name: CreateRoute :one\n"
    "INSERT INTO tenant_route (" STEERD_ROUTE_COLUMNS
    ")\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)\n"
    "RETURNING " STEERD_ROUTE_COLUMNS;

constexpr std::string_view kDeleteRoutesByTenant =
    "-- name: DeleteRoutesByTenant :exec\n"
    "DELETE FROM tenant_route\n"
    "WHERE tenant_id = $1";

// Hosts are matched exactly: no case folding, no trimming.
constexpr std::string_view kGetRouteByHost =
    "-- name: GetRouteByHost :one\n"
    "SELECT " STEERD_ROUTE_COLUMNS
    " FROM tenant_route\n"
    "WHERE host = $1";

// The routes of the tenants to run, bar those whose workloads a pass
// recorded stopped: a tenant not to run is served under none of its routes,
// whose rows stay as the hosts it is served under again once it runs.
// Archived tenants are never removed, so the read starts from the tenants to
// run rather than from every route. Sorted by host here, not by the server,
// whose sort of thousands of hosts costs more than the read.
#define STEERD_SERVED_ROUTES \
  "FROM tenant t JOIN tenant_route r ON r.tenant_id = t.id\n"                  \
  "WHERE " STEERD_TENANT_TO_RUN("t.") " AND r.status = 'active'\n"             \
  "  AND NOT EXISTS (SELECT 1 FROM tenant_deployment d WHERE d.tenant_id = t.id\n" \
  "                  AND d.actual_state = 'stopped')"

constexpr std::string_view kListActiveRoutes =
    "-- name: ListActiveRoutes :many\n"
    "SELECT " STEERD_ROUTE_COLUMNS_OF("r.") "\n" STEERD_SERVED_ROUTES;

// As the list above, served, and the routes of the tenants not to run whose
// workloads a pass is still to stop, not served. Those few are found from
// the deployments not recorded stopped less those of tenants to run, and
// their ids handed on as a list for the server to look them up by key.
constexpr std::string_view kListKeptRoutes =
    "-- name: ListKeptRoutes :many\n"
    "SELECT " STEERD_ROUTE_COLUMNS_OF("r.") ", true AS served\n" STEERD_SERVED_ROUTES
    "\nUNION ALL\n"
    "SELECT " STEERD_ROUTE_COLUMNS_OF("r.") ", false\n"
    "FROM tenant t JOIN tenant_route r ON r.tenant_id = t.id\n"
    "WHERE t.id = ANY(ARRAY(SELECT e.tenant_id FROM tenant_deployment e\n"
    "                       WHERE e.actual_state <> 'stopped'\n"
    "                       AND NOT EXISTS (SELECT 1 FROM tenant k WHERE k.id = e.tenant_id\n"
    "                                       AND " STEERD_TENANT_TO_RUN("k.") ")))\n"
    "  AND " STEERD_TENANT_STOPPED_BY_PASS("t.") " AND r.status = 'active'";

#undef STEERD_SERVED_ROUTES

constexpr std::string_view kListRoutesByTenant =
    "-- name: ListRoutesByTenant :many\n"
    "SELECT " STEERD_ROUTE_COLUMNS
    " FROM tenant_route\n"
    "WHERE tenant_id = $1\n"
    "ORDER BY host";

constexpr std::string_view kUpdateRoute =
    "-- name: UpdateRoute :one\n"
    "UPDATE tenant_route SET upstream_kind = $2, upstream_target = $3, status = $4,\n"
    "    updated_at = $5\n"
    "WHERE id = $1\n"
    "RETURNING " STEERD_ROUTE_COLUMNS;

#undef STEERD_ROUTE_COLUMNS
#undef STEERD_ROUTE_COLUMNS_OF

}  // namespace

Result<TenantRoute> RouteQueries::CreateRoute(const Context& ctx, const CreateRouteParams& arg) {
  return run::One<TenantRoute>(
      h_.db(), ctx, kCreateRoute,
      dbx::Args(arg.ID, arg.TenantID, arg.Host, arg.UpstreamKind, arg.UpstreamTarget, arg.Status,
                arg.CreatedAt, arg.UpdatedAt),
      ScanRoute);
}

Status RouteQueries::DeleteRoutesByTenant(const Context& ctx, const std::string& tenant_id) {
  return run::Exec(h_.db(), ctx, kDeleteRoutesByTenant, dbx::Args(tenant_id));
}

Result<TenantRoute> RouteQueries::GetRouteByHost(const Context& ctx, const std::string& host) {
  return run::One<TenantRoute>(h_.db(), ctx, kGetRouteByHost, dbx::Args(host), ScanRoute);
}

Result<std::vector<TenantRoute>> RouteQueries::ListActiveRoutes(const Context& ctx) {
  auto rows = run::Many<TenantRoute>(h_.db(), ctx, kListActiveRoutes, {}, ScanRoute);
  if (rows) std::ranges::sort(*rows, {}, &TenantRoute::Host);
  return rows;
}

Result<std::vector<ListKeptRoutesRow>> RouteQueries::ListKeptRoutes(const Context& ctx) {
  auto rows = run::Many<ListKeptRoutesRow>(h_.db(), ctx, kListKeptRoutes, {}, ScanKeptRoute);
  if (rows) {
    std::ranges::sort(
        *rows, {}, [](const ListKeptRoutesRow& k) -> const std::string& { return k.route.Host; });
  }
  return rows;
}

Result<std::vector<TenantRoute>> RouteQueries::ListRoutesByTenant(const Context& ctx,
                                                                  const std::string& tenant_id) {
  return run::Many<TenantRoute>(h_.db(), ctx, kListRoutesByTenant, dbx::Args(tenant_id), ScanRoute);
}

Result<TenantRoute> RouteQueries::UpdateRoute(const Context& ctx, const UpdateRouteParams& arg) {
  return run::One<TenantRoute>(
      h_.db(), ctx, kUpdateRoute,
      dbx::Args(arg.ID, arg.UpstreamKind, arg.UpstreamTarget, arg.Status, arg.UpdatedAt),
      ScanRoute);
}

}  // namespace steerd::db
