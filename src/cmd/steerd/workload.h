#pragma once

#include <future>
#include <memory>
#include <string>

#include "artifacts/resolver.h"
#include "artifacts/store.h"
#include "config/file.h"
#include "reconcile/ports/collaborators.h"
#include "runtime/runner.h"

namespace steerd::cmd {

// Where releases come from: the configured channel source and the release
// tree store; source names the former for the log.
struct ReleaseSources {
  std::shared_ptr<const artifacts::ReleaseResolver> resolver;
  artifacts::Store store;
  std::string source;
};
ReleaseSources ReleaseSourcesOf(const config::File& cfg);

// The one workload runner of the daemon, with its release sources; logs
// where releases come from and, in the user scope, what that scope gives up.
std::shared_ptr<runtime::SystemdNodeRunner> BuildWorkloadRunner(const config::File& cfg);

// What the workload subsystem gives the others.
struct WorkloadParts {
  // Where the reconciler runs tenants' workloads.
  std::shared_ptr<reconcile::NodeRunner> runtime;
  // Where tenants' blobs live, once known: the runner may still be asking
  // the user manager, and only the first use waits for the answer.
  std::shared_future<std::string> blob_root;
  // The daemon's own runner on the control host, for what only it does:
  // purging a tenant's storage, the container metrics, the control host's
  // units and the MCP gateway. Absent turns those off.
  std::shared_ptr<runtime::SystemdNodeRunner> own;
};

// The workload runner as the runtime, as the daemon runs it.
WorkloadParts BuildWorkload(const config::File& cfg);

}  // namespace steerd::cmd
