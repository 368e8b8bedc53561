#pragma once

// Whether a tenant's workloads are recorded running: what every call to a
// tenant's admin endpoint (a backup's pull, an erasure ledger, a restore
// drill's walk of the live tenant) asks right before it goes out.

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "db/queries.h"

namespace steerd::backup {

// Why the tenant's workloads are not recorded running, or empty when they
// are: it is suspended or archived (with active_only, anything but active),
// or a pass recorded its deployment stopped. Its last endpoint is then a
// loopback port any other process may hold by now.
Result<std::string> WhyNotRunning(const Context& ctx, db::Queries& q, const db::Tenant& t,
                                  bool active_only);

}  // namespace steerd::backup
