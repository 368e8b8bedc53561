#pragma once

// Row and parameter records of the statements on tenant_route; parameter
// fields in placeholder order.

#include <cstdint>
#include <string>

namespace steerd::db {

// One row of tenant_route: a public host name the edge serves and where it
// leads.
struct TenantRoute {
  std::string ID;
  std::string TenantID;
  std::string Host;
  std::string UpstreamKind;
  std::string UpstreamTarget;
  std::string Status;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool operator==(const TenantRoute&) const = default;
};

// An active route whose tenant's workloads are not recorded stopped, and
// whether the edge serves it: not while its tenant is not to run. One not
// served is of a tenant a pass is still to stop.
struct ListKeptRoutesRow {
  TenantRoute route;
  bool served = false;

  bool operator==(const ListKeptRoutesRow&) const = default;
};

// The written row holds every column, so it is the row itself.
using CreateRouteParams = TenantRoute;

struct UpdateRouteParams {
  std::string ID;
  std::string UpstreamKind;
  std::string UpstreamTarget;
  std::string Status;
  int64_t UpdatedAt = 0;
};

}  // namespace steerd::db
