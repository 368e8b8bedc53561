#pragma once

#include <memory>
#include <string>

#include "cmd/steerd/backups.h"
#include "cmd/steerd/workload.h"
#include "config/file.h"
#include "handlers/server.h"
#include "openai/servicer.h"
#include "reconcile/ports/collaborators.h"
#include "tenantdb/manager.h"

namespace steerd::cmd {

// What each subsystem's parts give the API. A part that is absent leaves its
// hooks empty, which turns the operations on them off.

// Stopping a tenant's workload, and with the daemon's own runner purging its
// storage and supervising the control host's units. A runtime in place of
// the runner purges nothing, so a deletion of a tenant with storage fails
// there naming the missing step.
void UseWorkload(handlers::Hooks& hooks, const WorkloadParts& workload);

// Dropping a tenant's database, the SQL console's connection string and,
// with the manager that derives those strings, the restore of a tenant
// role's password.
void UseTenantDatabases(handlers::Hooks& hooks,
                        std::shared_ptr<reconcile::TenantDBManager> tenant_db,
                        std::shared_ptr<tenantdb::Manager> manager);

// Revoking a tenant's OpenAI credential.
void UseOpenAI(handlers::Hooks& hooks, std::shared_ptr<openai::Servicer> ai);

// The feedback tokens' key and, with feedback enabled, the issue creator.
void UseFeedback(handlers::Hooks& hooks, const config::File& cfg, const std::string& secret);

// The backup service, the drills, and forgetting a tenant's snapshots.
// Without a backup repository no repository snapshots are forgotten.
void UseBackups(handlers::Hooks& hooks, const BackupParts& backups);

}  // namespace steerd::cmd
