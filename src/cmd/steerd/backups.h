#pragma once

#include <memory>

#include "backup/drill/runner.h"
#include "backup/instances/restorer.h"
#include "backup/instances/service.h"
#include "backup/service.h"
#include "config/file.h"
#include "db/queries.h"
#include "dbx/pool.h"
#include "reconcile/ports/collaborators.h"
#include "reconcile/reconciler.h"
#include "ssh/service.h"
#include "tenantdb/manager.h"

namespace steerd::cmd {

// What a backup repository brings; every member is null without one.
struct BackupParts {
  std::shared_ptr<backup::Service> service;
  // Boots a backup's release for the reconciler's snapshot restores.
  std::shared_ptr<backup::instances::Restorer> restorer;
  // Only with nodes enabled as well.
  std::shared_ptr<backup::drill::Runner> drills;
};

// The backup service, signing its service tokens with the tenant database
// manager's keys, its restorer and the restore drills; nothing without a
// backup repository. The drills' walks reach tenant databases through the
// daemon's own manager.
BackupParts BuildBackups(const config::File& cfg, std::shared_ptr<dbx::Pool> pool, db::Queries q,
                         std::shared_ptr<ssh::Service> nodes,
                         std::shared_ptr<reconcile::TenantDBManager> tenant_db,
                         std::shared_ptr<const tenantdb::Manager> tenant_dbs);

// The reconciler's view of the backup service.
std::shared_ptr<reconcile::BackupRunner> ReconcilerBackupsOf(
    std::shared_ptr<backup::Service> service);

// The backup-instance service: trial tokens are signed with the tenant
// database manager's keys, and every recorded request asks for a pass.
std::shared_ptr<backup::instances::Service> BuildSnapshots(
    const config::File& cfg, std::shared_ptr<dbx::Pool> pool, db::Queries q,
    std::shared_ptr<reconcile::TenantDBManager> tenant_db,
    std::shared_ptr<reconcile::Reconciler> reconciler);

}  // namespace steerd::cmd
