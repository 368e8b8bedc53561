#pragma once

// Parts a test puts in place of the ones the daemon builds, for the
// collaborators record of its start-up.

#include <memory>
#include <utility>

#include "cmd/steerd/collaborators.h"
#include "cmd/steerd/workload.h"
#include "config/file.h"
#include "reconcile/ports/collaborators.h"

namespace steerd::cmd::testing {

// The given part, whatever the daemon built.
template <typename Part>
auto Instead(std::shared_ptr<Part> part) {
  return [part = std::move(part)](auto&&) { return part; };
}

// A workload runtime in place of the daemon's own runner, which is still
// built (its log lines and blob root stay) but does nothing that only it
// does: no storage purge, no container metrics, no units, no MCP gateway.
inline Substitute<WorkloadParts> RuntimeInstead(std::shared_ptr<reconcile::NodeRunner> runtime) {
  return [runtime = std::move(runtime)](WorkloadParts own) {
    return WorkloadParts{.runtime = runtime, .blob_root = std::move(own.blob_root)};
  };
}

}  // namespace steerd::cmd::testing
