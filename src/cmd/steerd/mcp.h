#pragma once

#include <memory>

#include "config/file.h"
#include "db/queries.h"
#include "runtime/mcp/manager.h"
#include "runtime/runner.h"
#include "tenantdb/manager.h"

namespace steerd::cmd {

// The gateway's settings from the configuration.
runtime::mcp::MCPConfig MCPConfigOf(const config::File& cfg);

// The gateway's database as the tenant database manager keeps it.
std::shared_ptr<runtime::mcp::MCPDatabaseManager> GatewayDatabaseOf(
    std::shared_ptr<tenantdb::Manager> manager);

// The MCP gateway's manager on the workload runner.
std::shared_ptr<runtime::mcp::MCPManager> BuildMCPManager(
    const config::File& cfg, db::Queries q, std::shared_ptr<runtime::SystemdNodeRunner> runner,
    std::shared_ptr<runtime::mcp::MCPDatabaseManager> database);

}  // namespace steerd::cmd
