#pragma once

// The statements of the route rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "db/query_handle.h"
#include "db/route.h"

namespace steerd::db {

class RouteQueries {
 public:
  explicit RouteQueries(QueryHandle handle) : h_(std::move(handle)) {}

  Result<TenantRoute> CreateRoute(const Context& ctx, const CreateRouteParams& arg);
  Status DeleteRoutesByTenant(const Context& ctx, const std::string& tenant_id);
  Result<TenantRoute> GetRouteByHost(const Context& ctx, const std::string& host);
  // The active routes the edge serves, by host: none of a tenant that is
  // not to run (core::NotToRun), or whose workloads a pass recorded stopped.
  Result<std::vector<TenantRoute>> ListActiveRoutes(const Context& ctx);
  // The active routes whose tenants' workloads are kept on the host, by
  // host: those the edge serves, and those of tenants whose workloads a
  // pass is to stop but has not recorded stopped yet (not served). A
  // pass stops those under the tenant's work lock, recording it first; a
  // prune that stopped them too would stop what nothing records, and a
  // tenant made active again before its pass would never be started.
  Result<std::vector<ListKeptRoutesRow>> ListKeptRoutes(const Context& ctx);
  Result<std::vector<TenantRoute>> ListRoutesByTenant(const Context& ctx,
                                                      const std::string& tenant_id);
  Result<TenantRoute> UpdateRoute(const Context& ctx, const UpdateRouteParams& arg);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
