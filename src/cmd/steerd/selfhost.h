#pragma once

#include <memory>

#include "cmd/steerd/wiring.h"
#include "config/file.h"
#include "db/queries.h"
#include "handlers/server.h"
#include "reconcile/ports/collaborators.h"

namespace steerd::cmd {

// The self-host installer as the API uses it, following the reconciler's
// host and control-channel rules, with the tenant database manager's access
// signing keys for broker sign-in.
std::shared_ptr<handlers::SelfHostInstaller> BuildSelfHostInstaller(
    const config::File& cfg, db::Queries q, const BootstrapSecrets& secrets,
    std::shared_ptr<reconcile::TenantDBManager> tenant_db);

}  // namespace steerd::cmd
