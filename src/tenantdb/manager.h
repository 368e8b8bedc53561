#pragma once

// The tenant databases and roles on the tenant cluster: every hosted tenant
// owns one database and one login role of the same name, whose password and
// access signing key are derived from one secret and the tenant ID, so
// nothing per tenant is stored. Also the MCP gateway's database and a
// tenant's import bookkeeping across a promote.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "reconcile/ports/collaborators.h"

namespace steerd::tenantdb {

// The extensions every tenant database gets, in order.
inline const std::vector<std::string> kTenantExtensions = {"vector", "pg_trgm", "btree_gist",
                                                           "unaccent"};

struct Settings {
  std::string Cluster = "default";  // a label for records and log lines
  std::string AdminDSN;             // an administrative user on the tenant cluster
  std::string AppHost = "localhost:5432";
  std::string AppSSLMode;  // empty: "disable"
  std::string Secret;      // passwords and signing keys derive from it
  std::vector<std::string> Extensions;
  // Receives the event lines; empty: none.
  std::function<void(std::string_view line)> Logger;
};

// A plain value: it holds only its settings, every server operation opens
// and closes connections of its own, so copies may be used from any thread.
class Manager final : public reconcile::TenantDBManager {
 public:
  explicit Manager(Settings settings);

  const Settings& settings() const { return s_; }

  std::string AccessSigningKey(const std::string& tenant_id) override;
  reconcile::TenantDB DescribeDatabase(const std::string& tenant_id,
                                       const std::string& slug) override;
  Result<reconcile::TenantDB> EnsureDatabase(const Context& ctx, const std::string& tenant_id,
                                             const std::string& slug) override;
  // The tenant's data is gone; the database comes back empty.
  Result<reconcile::TenantDB> ResetDatabase(const Context& ctx, const std::string& tenant_id,
                                            const std::string& slug) override;
  // A database or role already gone is no failure.
  Status DropDatabase(const Context& ctx, const std::string& tenant_id,
                      const std::string& slug) override;
  Result<reconcile::ImportRecord> CaptureImportRecord(const Context& ctx,
                                                      const std::string& tenant_id,
                                                      const std::string& slug) override;
  // All three tables are replaced in one transaction, or none is.
  Status RestoreImportRecord(const Context& ctx, const std::string& tenant_id,
                             const std::string& slug,
                             const reconcile::ImportRecord& record) override;

  // Sets the tenant role's password back to the derived one; a role that is
  // gone stays gone.
  Status RestoreRolePassword(const Context& ctx, const std::string& tenant_id,
                             const std::string& slug);

  // The administrative connection string aimed at the database.
  Result<std::string> AdminDSNFor(std::string_view database) const;

  // The MCP gateway's database and role under the configured password; the
  // answer is its application connection string.
  Result<std::string> EnsureMCPDatabase(const Context& ctx, const std::string& password);
  Status ResetMCPDatabase(const Context& ctx);

 private:
  Status Ensure(const Context& ctx, const std::string& database, const std::string& role,
                const std::string& password, const std::vector<std::string>& extensions);
  Status Drop(const Context& ctx, const std::string& database, const std::string& role);
  reconcile::TenantDB Describe(const std::string& tenant_id, const std::string& slug) const;
  void Log(const std::string& line) const;

  Settings s_;
};

}  // namespace steerd::tenantdb
