/*
 * Assembles the MCP gateway's manager from the configuration, the workload runner and a database
 * adapter. GatewayDatabaseOf narrows the tenant database manager to the two calls the gateway
 * makes, and its result is what BuildMCPManager takes as the database. The settings are derived
 * once, when the manager is built.
 */
#include "cmd/steerd/mcp.h"

#include "cmd/steerd/derived.h"
#include "core/labels.h"
#include "core/log.h"
#include "core/text.h"
#include "runtime/mcp/service_runner.h"

namespace steerd::cmd {
namespace {

class TenantDBGatewayDatabase final : public runtime::mcp::MCPDatabaseManager {
 public:
  explicit TenantDBGatewayDatabase(std::shared_ptr<tenantdb::Manager> manager)
      : manager_(std::move(manager)) {}
  Result<std::string> EnsureMCPDatabase(const Context& ctx, const std::string& password) override {
    return manager_->EnsureMCPDatabase(ctx, password);
  }
  Status ResetMCPDatabase(const Context& ctx) override { return manager_->ResetMCPDatabase(ctx); }

 private:
  std::shared_ptr<tenantdb::Manager> manager_;
};

}  // namespace

std::shared_ptr<runtime::mcp::MCPDatabaseManager> GatewayDatabaseOf(
    std::shared_ptr<tenantdb::Manager> manager) {
  return std::make_shared<TenantDBGatewayDatabase>(std::move(manager));
}

runtime::mcp::MCPConfig MCPConfigOf(const config::File& cfg) {
  const auto& dep = cfg.deployment;
  runtime::mcp::MCPConfig c;
  c.Host = PlatformHost("mcp", dep.base_host);
  // Built from c.Host, which must therefore be set first.
  c.Issuer = PublicOrigin(cfg, c.Host);
  c.Image = cfg.mcp.image;
  c.DatabasePassword = cfg.mcp.database_password;
  c.EncryptionKey = cfg.mcp.encryption_key;
  // The braces stay literal here: with base_host "host.test", PublicOrigin is given
  // "{tenant}.host.test".
  c.TenantURLTemplate = PublicOrigin(cfg, "{tenant}." + dep.base_host);
  // The apex tenant is reached on the base host itself, which the template cannot express. With
  // apex_tenant "acme" and base_host "host.test" the alias is "acme=" followed by the public
  // origin of host.test. If either is blank, no alias is set.
  if (!TrimSpace(dep.apex_tenant).empty() && !TrimSpace(dep.base_host).empty()) {
    c.TenantAliases = dep.apex_tenant + "=" + PublicOrigin(cfg, dep.base_host);
  }
  return c;
}

std::shared_ptr<runtime::mcp::MCPManager> BuildMCPManager(
    const config::File& cfg, db::Queries q, std::shared_ptr<runtime::SystemdNodeRunner> runner,
    std::shared_ptr<runtime::mcp::MCPDatabaseManager> database) {
  // The runner is moved into the service runner, which reports through the daemon's log.
  auto services = std::make_shared<runtime::mcp::SystemdServiceRunner>(
      std::move(runner), [](std::string_view line) { LogLine(line); });
  return std::make_shared<runtime::mcp::MCPManager>(std::move(q), std::move(services),
                                                    std::move(database), MCPConfigOf(cfg));
}

}  // namespace steerd::cmd
