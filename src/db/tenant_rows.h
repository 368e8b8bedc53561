#pragma once

// The statements that delete a tenant's rows, shared by every path that
// removes a tenant for good.

#include <string_view>

namespace steerd::db {

// Every row of a tenant below its snapshot instances, dependants first (the
// schema deletes nothing by cascade), the tenant row last. Each statement
// takes the tenant id as its one parameter. The caller deletes the snapshot
// instances that reference the tenant before these.
inline constexpr std::string_view kDeleteTenantOwnRows[] = {
    "DELETE FROM restore_drill WHERE backup_id IN (SELECT id FROM backup WHERE tenant_id = $1)",
    "DELETE FROM backup WHERE tenant_id = $1",
    "DELETE FROM tenant_mail WHERE tenant_id = $1",
    "DELETE FROM tenant_auth WHERE tenant_id = $1",
    "DELETE FROM tenant_openai_credential WHERE tenant_id = $1",
    "DELETE FROM tenant_route WHERE tenant_id = $1",
    "DELETE FROM tenant_storage WHERE tenant_id = $1",
    "DELETE FROM tenant_deployment WHERE tenant_id = $1",
    "DELETE FROM workload_revision WHERE workload_id IN "
    "(SELECT id FROM managed_workload WHERE tenant_id = $1)",
    "DELETE FROM managed_workload WHERE tenant_id = $1",
    "DELETE FROM tenant WHERE id = $1",
};

}  // namespace steerd::db
