#pragma once

#include <functional>
#include <memory>

#include "cmd/steerd/workload.h"
#include "edge/admin.h"
#include "reconcile/ports/collaborators.h"
#include "runtime/mcp/service.h"

namespace steerd::cmd {

// One part start-up has built in, the part start-up goes on with out.
template <typename Part>
using Substitute = std::function<Part(Part own)>;

// The parts of start-up a caller inside the process may put its own in place
// of. Each member is handed the part the daemon built and answers the one it
// goes on with; every default keeps the daemon's own, so the daemon itself
// changes nothing here. Tests give recording fakes to drive whole passes.
struct Collaborators {
  // The workload runtime the reconciler drives, with the daemon's own runner.
  Substitute<WorkloadParts> workload = std::identity{};
  // The tenant database manager as the reconciler, the API, the backups and
  // the drills' live sign-in see it.
  Substitute<std::shared_ptr<reconcile::TenantDBManager>> tenant_db = std::identity{};
  // The edge syncer the reconciler drives: the edge reloader, when built.
  Substitute<std::shared_ptr<reconcile::EdgeSyncer>> edge = std::identity{};
  // The edge reloader's admin client on the admin socket.
  Substitute<std::shared_ptr<edge::CaddyAdmin>> edge_admin = std::identity{};
  // The MCP gateway's database: the tenant database manager's.
  Substitute<std::shared_ptr<runtime::mcp::MCPDatabaseManager>> mcp_database = std::identity{};
};

}  // namespace steerd::cmd
