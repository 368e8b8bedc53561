#pragma once

#include <memory>

#include "backup/drill/runner.h"
#include "backup/instances/restorer.h"
#include "config/file.h"
#include "dbx/pool.h"
#include "reconcile/ports/collaborators.h"
#include "ssh/service.h"
#include "tenantdb/manager.h"

namespace steerd::cmd {

// The restore-drill runner, with the drill on the scratch node and the walk
// against the live tenant; null unless backups and nodes are both on.
std::shared_ptr<backup::drill::Runner> BuildDrills(
    const config::File& cfg, std::shared_ptr<dbx::Pool> pool, std::shared_ptr<ssh::Service> nodes,
    std::shared_ptr<const backup::instances::Restorer> releases,
    std::shared_ptr<reconcile::TenantDBManager> tenant_db,
    std::shared_ptr<const tenantdb::Manager> tenant_dbs);

}  // namespace steerd::cmd
