#pragma once

// What the control plane has recorded of the MCP gateway, as the API shows it.

#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "db/queries.h"

namespace steerd::runtime::mcp {

struct GatewayState {
  // Absent until the first pass records the gateway.
  std::optional<db::ManagedWorkload> workload;
  // The workload's active revision; absent when it has none or it is gone.
  std::optional<db::WorkloadRevision> active;
};

Result<GatewayState> ReadGatewayState(const Context& ctx, db::Queries& q);

}  // namespace steerd::runtime::mcp
