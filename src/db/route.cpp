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

// A tenant that is not to run, or whose workloads a pass recorded stopped,
// is served under none of its routes; the rows stay, as the hosts it is
// served under again once it runs. The tenants and the deployments left out
// are read by index, few among many.
constexpr std::string_view kListActiveRoutes =
    "-- name: ListActiveRoutes :many\n"
    "SELECT " STEERD_ROUTE_COLUMNS
    " FROM tenant_route r\n"
    "WHERE status = 'active'\n"
    "  AND NOT EXISTS (SELECT 1 FROM tenant t WHERE t.id = r.tenant_id\n"
    "                  AND " STEERD_TENANT_NOT_TO_RUN("t.") ")\n"
    "  AND NOT EXISTS (SELECT 1 FROM tenant_deployment d WHERE d.tenant_id = r.tenant_id\n"
    "                  AND d.actual_state = 'stopped')\n"
    "ORDER BY host";

// As the list above, but a tenant not to run whose workloads a pass is still
// to stop is only marked, not left out. The same index reads, and the mark
// is a look-up of the route's tenant too: archived tenants are never
// removed, and a set of all tenants not to run outgrows the memory a hashed
// look-up may take, after which each route would scan that set whole.
constexpr std::string_view kListKeptRoutes =
    "-- name: ListKeptRoutes :many\n"
    "SELECT " STEERD_ROUTE_COLUMNS_OF("r.") ",\n"
    "    NOT EXISTS (SELECT 1 FROM tenant n WHERE n.id = r.tenant_id\n"
    "                AND " STEERD_TENANT_NOT_TO_RUN("n.") ") AS served\n"
    "FROM tenant_route r\n"
    "WHERE r.status = 'active'\n"
    "  AND NOT EXISTS (SELECT 1 FROM tenant x WHERE x.id = r.tenant_id\n"
    "                  AND " STEERD_TENANT_NOT_TO_RUN("x.") "\n"
    "                  AND NOT (" STEERD_TENANT_STOPPED_BY_PASS("x.") "\n"
    "                  AND EXISTS (SELECT 1 FROM tenant_deployment e WHERE e.tenant_id = x.id)))\n"
    "  AND NOT EXISTS (SELECT 1 FROM tenant_deployment d WHERE d.tenant_id = r.tenant_id\n"
    "                  AND d.actual_state = 'stopped')\n"
    "ORDER BY r.host";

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
  return run::Many<TenantRoute>(h_.db(), ctx, kListActiveRoutes, {}, ScanRoute);
}

Result<std::vector<ListKeptRoutesRow>> RouteQueries::ListKeptRoutes(const Context& ctx) {
  return run::Many<ListKeptRoutesRow>(h_.db(), ctx, kListKeptRoutes, {}, ScanKeptRoute);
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
