#pragma once

// The MCP gateway as a managed service: each pass makes sure a generation
// with the configured release runs and its route is recorded; the commit
// after a successful edge update makes it the active one and only then stops
// the generation it replaces, so the gateway is never without a backend.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/queries.h"
#include "reconcile/ports/collaborators.h"
#include "runtime/mcp/service.h"

namespace steerd::runtime::mcp {

inline constexpr std::string_view kMCPWorkloadKey = "service:mcp";
inline constexpr std::string_view kMCPServiceKey = "mcp";
inline constexpr int kMCPPort = 9091;

struct MCPConfig {
  std::string Host;    // the gateway's platform host name
  std::string Issuer;  // "https://" + Host, with the public port off 443
  std::string Image;
  std::string DatabasePassword;
  std::string EncryptionKey;
  std::string TenantURLTemplate;
  std::string TenantAliases;  // "apex=https://base", or empty
};

// The INI the gateway reads: one [gateway] section.
Result<std::string> MCPGatewayINI(const MCPConfig& config);

class MCPManager final : public reconcile::AuxiliaryReconciler {
 public:
  // Without a runner or a database manager every pass fails saying so.
  MCPManager(db::Queries q, std::shared_ptr<MCPRuntimeManager> runner,
             std::shared_ptr<MCPDatabaseManager> database, MCPConfig config);

  Status Reconcile(const Context& ctx) override;
  Status Commit(const Context& ctx) override;

 private:
  struct Pending {
    db::ManagedWorkload workload;
    reconcile::RuntimeObservation runtime;
  };

  Result<db::ManagedWorkload> EnsureWorkload(const Context& ctx, int64_t now,
                                             std::optional<std::string> digest);
  Status UpsertRevision(const Context& ctx, const db::ManagedWorkload& workload,
                        const reconcile::RuntimeObservation& obs, std::string_view state,
                        const Error* failure, int64_t now);
  Status RecordStatus(const Context& ctx, const std::string& workload_id, std::string_view state,
                      const Error* failure);

  db::Queries q_;
  std::shared_ptr<MCPRuntimeManager> runner_;
  std::shared_ptr<MCPDatabaseManager> database_;
  MCPConfig config_;
  std::mutex mu_;  // guards pending_ only; never held across a call out
  std::optional<Pending> pending_;
};

}  // namespace steerd::runtime::mcp
