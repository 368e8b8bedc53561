#pragma once

#include <memory>

#include "config/file.h"
#include "core/error.h"
#include "db/queries.h"
#include "dbx/pool.h"
#include "fleet/reconciler.h"
#include "ssh/service.h"

namespace steerd::cmd {

// With nodes enabled, the SSH client service signed in with the node key
// from nodes.key_path; null with nodes disabled. A key that cannot be used
// is the error.
Result<std::shared_ptr<ssh::Service>> BuildNodeService(const config::File& cfg);

// The fleet's settings. The plan hash's key is derived from the control
// plane's own secret, so recorded hashes stay comparable across restarts.
fleet::NodeConfig NodeConfigOf(const config::File& cfg, std::string_view control_secret);

// The node reconciler over the node service; null with nodes disabled.
std::shared_ptr<fleet::NodeReconciler> BuildNodeReconciler(const config::File& cfg,
                                                           std::shared_ptr<dbx::Pool> pool,
                                                           db::Queries q,
                                                           std::shared_ptr<ssh::Service> nodes,
                                                           std::string_view control_secret);

}  // namespace steerd::cmd
