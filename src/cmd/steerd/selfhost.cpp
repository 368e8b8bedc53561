/*
 * Builds the installer the API uses for self-hosted tenants, with an adapter on either side of it.
 * ConfigRules lets the installer ask the reconciler's configuration for hosts, control channels
 * and broker entries, so both follow the same rules. InstallFiles turns the installer's output
 * into the type the API expects. BuildSelfHostInstaller fills the rules and options and nests the
 * parts, the rules inside the installer and the installer inside InstallFiles.
 */
#include "cmd/steerd/selfhost.h"

#include "cmd/steerd/derived.h"
#include "reconcile/config.h"
#include "selfhost/installer.h"

namespace steerd::cmd {
namespace {

// The reconciler's rules over the settings the installer needs of them.
class ConfigRules final : public selfhost::TenantRules {
 public:
  explicit ConfigRules(reconcile::Config cfg) : cfg_(std::move(cfg)) {}
  std::string HostForTenant(const db::Tenant& tenant) const override {
    return cfg_.HostForTenant(tenant);
  }
  std::pair<std::string, std::string> ControlChannel(const db::Tenant& tenant) const override {
    auto channel = cfg_.ControlChannel(tenant);
    // URL first, token second. Moving out of channel is fine because it is a local value.
    return {std::move(channel.URL), std::move(channel.Token)};
  }
  reconcile::KeyValues BrokerEntries(std::string_view tenant_host, const db::Tenant& tenant,
                                     const db::GetTenantAuthRow& row) const override {
    return cfg_.BrokerEntries(tenant_host, tenant, row);
  }

 private:
  reconcile::Config cfg_;
};

// Owns the installer by value; its lifetime ends with the last pointer the API holds.
class InstallFiles final : public handlers::SelfHostInstaller {
 public:
  explicit InstallFiles(selfhost::SelfHostInstaller installer) : installer_(std::move(installer)) {}
  Result<handlers::InstallFile> Render(const Context& ctx, const db::Tenant& tenant) override {
    auto rendered = installer_.Render(ctx, tenant);
    if (!rendered) return Fail(rendered.error());
    return handlers::InstallFile{std::move(rendered->INI), std::move(rendered->PublicKey)};
  }

 private:
  selfhost::SelfHostInstaller installer_;
};

}  // namespace

std::shared_ptr<handlers::SelfHostInstaller> BuildSelfHostInstaller(
    const config::File& cfg, db::Queries q, const BootstrapSecrets& secrets,
    std::shared_ptr<reconcile::TenantDBManager> tenant_db) {
  const auto& dep = cfg.deployment;
  // Only the host, port, apex and control channel settings are read.
  reconcile::Config rules;
  // A rule that reads any other reconciler setting sees that setting's default here. When such a
  // rule comes into use through ConfigRules, its setting has to be filled in here too.
  rules.BaseHost = dep.base_host;
  rules.PublicHTTPSPort = dep.public_https_port;
  rules.ApexTenantSlug = dep.apex_tenant;
  rules.ControlURL = ControlPublicURL(cfg);
  rules.ControlSecret = secrets.control;
  selfhost::SelfHostInstaller::Options o{.Q = q};
  o.Rules = std::make_shared<const ConfigRules>(std::move(rules));
  o.MCPPublicURL = MCPTenantURL(cfg);
  // The key is asked for when the installer calls this, not while it is being built. The captured
  // pointer keeps the database manager alive until then.
  o.AccessSigningKey = [tenant_db](const std::string& tenant_id) {
    return tenant_db->AccessSigningKey(tenant_id);
  };
  o.PackagesBaseURL = cfg.registry.packages_base_url;
  o.PackagesOwner = cfg.registry.packages_owner;
  o.TenantImage = dep.tenant_image;
  return std::make_shared<InstallFiles>(selfhost::SelfHostInstaller(std::move(o)));
}

}  // namespace steerd::cmd
