#pragma once

#include <string>

#include "db/route.h"

namespace steerd::edge::testing {

// A route row as the edge reads it; id and tenant follow from the host.
inline db::TenantRoute RouteRow(std::string host, std::string kind, std::string target,
                                std::string status = "active") {
  db::TenantRoute r;
  r.ID = "id-" + host;
  r.TenantID = "tenant-" + host;
  r.Host = std::move(host);
  r.UpstreamKind = std::move(kind);
  r.UpstreamTarget = std::move(target);
  r.Status = std::move(status);
  return r;
}

}  // namespace steerd::edge::testing
