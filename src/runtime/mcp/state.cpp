/*
 * Reads the gateway's workload row and, if it names an active revision, that revision's row. A
 * missing row is a normal result that leaves its field empty, while any other database error fails
 * the whole read.
 */
#include "runtime/mcp/state.h"

#include <string>

#include "runtime/mcp/manager.h"

namespace steerd::runtime::mcp {

Result<GatewayState> ReadGatewayState(const Context& ctx, db::Queries& q) {
  GatewayState out;
  auto workload = q.services.GetServiceWorkloadByKey(ctx, std::string(kMCPWorkloadKey));
  if (!workload) {
    if (workload.error().Is(ErrorKind::kNoRows)) return out;
    return Fail(workload.error());
  }
  out.workload = std::move(*workload);
  if (!out.workload->ActiveRevisionID) return out;
  auto revision = q.workloads.GetWorkloadRevision(ctx, *out.workload->ActiveRevisionID);
  if (revision) {
    out.active = std::move(*revision);
  } else if (!revision.error().Is(ErrorKind::kNoRows)) {
    return Fail(revision.error());
  }
  return out;
}

}  // namespace steerd::runtime::mcp
