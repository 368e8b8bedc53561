#pragma once

// The API server state and the operations on tenants, their mail, releases,
// previews, image pins, backups, the control plane's information and
// reconcile passes. Start-up fills the state once; nothing changes it afterwards, so
// every request task may share one Server.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/dispatch.h"
#include "api/operations.h"
#include "audit/db_store.h"
#include "backup/drill/runner.h"
#include "backup/instances/service.h"
#include "backup/records.h"
#include "backup/service.h"
#include "core/context.h"
#include "core/error.h"
#include "core/platform_domain.h"
#include "db/queries.h"
#include "dbx/pool.h"
#include "feedback/intake.h"
#include "fleet/host.h"
#include "fleet/nodes.h"
#include "fleet/reconciler.h"
#include "fleet/units.h"
#include "reconcile/reconciler.h"
#include "ssh/service.h"
#include "ssh/session.h"
#include "ssh/target.h"
#include "tenant/lifecycle.h"
#include "tenant/service.h"

namespace steerd::handlers {

// The install file of a self-hosted tenant and the public half of the tunnel
// key pair made for it.
struct InstallFile {
  std::string ini;
  std::string public_key;
};

// Renders a self-hosted tenant's install file with a fresh tunnel key pair
// on every call. Refuses (kValidation) a tenant that is not self-hosted and
// (kConflict) one without a tunnel address.
class SelfHostInstaller {
 public:
  virtual ~SelfHostInstaller() = default;
  virtual Result<InstallFile> Render(const Context& ctx, const db::Tenant& tenant) = 0;
};

// The supervisor of managed units on the control host.
class LocalSupervisor {
 public:
  virtual ~LocalSupervisor() = default;
  virtual Result<std::vector<fleet::ManagedUnit>> ManagedUnits(const Context& ctx) = 0;
  // The unit's state after the restart, and whether it is still managed.
  virtual Result<std::pair<fleet::ManagedUnit, bool>> RestartManagedUnit(
      const Context& ctx, const std::string& unit) = 0;
  virtual Result<std::string> UnitJournal(const Context& ctx, const std::string& unit, int lines,
                                          const std::string& since) = 0;
};

// Values from the configuration.
struct Settings {
  std::string BaseHost;
  std::string MailDomain = std::string(kPlatformDomain);
  std::string ApexTenantSlug;  // may be empty
  bool BrokerEnabled = false;
  std::vector<std::string> DefaultBrokerProviders;
  std::string ImageRepository;   // may be empty
  std::string PreviewTagPrefix;  // may be empty
  std::string DeploymentEnvironment;
  bool AllowDestructive = false;
  std::string MCPPublicURL;
  std::string MCPDesiredImage;
  std::string WorkloadPrefix;  // blank means "vyr"
  // Hosts of the platform's own the configuration names (the control host,
  // the forge, the sign-in redirect...): no tenant may take one.
  std::vector<std::string> PlatformHostNames;
};

// Collaborators; an absent one turns its feature off.
struct Hooks {
  std::shared_ptr<SelfHostInstaller> SelfHost;
  // Asks for a follow-up reconcile pass; true when one was queued.
  std::function<bool()> Trigger;
  // The same, answering the id of the pass that will run (0 when none can).
  std::function<std::pair<int64_t, bool>()> TriggerPass;
  std::function<Result<reconcile::PassState>(const Context& ctx, int64_t id)> ReconcilePass;
  // The tags of the preview image repository, distinct and sorted.
  std::function<Result<std::vector<std::string>>(const Context& ctx)> ListImageTags;
  // What the readiness probes ping.
  std::shared_ptr<api::Pinger> ControlDatabase;
  // How the API server's handler threads are doing, for the readiness probes.
  std::shared_ptr<const http::HandlerLoad> HandlerLoad;
  // With nodes enabled: the SSH client service's probe and the node key's
  // public half, which operators install on nodes.
  std::function<ssh::ProbeOutcome(const Context& ctx, const ssh::Target& target)> ProbeHost;
  std::string NodePublicKey;
  // With nodes enabled: the node reconciler's offboarding and the dial of a
  // node session.
  std::function<Result<fleet::OffboardOutcome>(const Context& ctx, const std::string& node_id)>
      OffboardHost;
  std::function<Result<std::unique_ptr<ssh::NodeSession>>(const Context& ctx,
                                                          const ssh::Target& target)>
      DialNode;
  // With the control host's workload runner: its managed units.
  std::shared_ptr<LocalSupervisor> Local;

  // The host-side and external clean-up of a tenant's erasure. StopTenant
  // and PurgeStorage are required by a deletion (it fails naming the one that
  // is missing); the others are skipped when absent.
  std::function<Status(const Context& ctx, const std::string& slug)> StopTenant;
  std::function<Status(const Context& ctx, const std::string& slug)> PurgeStorage;
  std::function<Status(const Context& ctx, const std::string& tenant_id, const std::string& slug)>
      DropTenantDB;
  std::function<Status(const Context& ctx, const std::string& tenant_id, const std::string& slug,
                       const std::string& kind)>
      RevokeOpenAIKey;
  // Forgets every repository snapshot of the tenant, waiting for a busy
  // repository within a request's bound and failing with
  // backup::ErrRepositoryBusy after it; absent without a backup repository.
  std::function<Status(const Context& ctx, const std::string& tenant_id)> ForgetBackups;

  // The application connection string and database name of a tenant's
  // database, derived without contacting the server; absent turns the SQL
  // console off.
  std::function<std::pair<std::string, std::string>(const std::string& tenant_id,
                                                    const std::string& slug)>
      TenantDSN;
  // Sets a tenant role's password back to the derived one, for a console
  // sign-in the server refused; absent leaves such a tenant locked out.
  std::function<Status(const Context& ctx, const std::string& tenant_id, const std::string& slug)>
      RestoreTenantPassword;

  // Files relayed feedback reports; absent refuses every relay.
  std::shared_ptr<feedback::Creator> FeedbackCreator;
  // The key of the feedback tokens.
  std::string FeedbackSecret;

  // The backup service, when a backup repository is configured.
  std::shared_ptr<backup::BackupStarter> Backups;
  // The restore-drill runner, when backups and nodes are both configured.
  std::shared_ptr<const backup::drill::DrillStarter> Drills;

  // The backup-instance service; absent refuses every tenant self-service
  // call.
  std::shared_ptr<backup::instances::Service> Snapshots;
  // The raw key of the tenants' control tokens; empty refuses every tenant
  // self-service call.
  std::string ControlSecret;
};

// Points the node hooks at the SSH client service.
void UseNodeService(Hooks& hooks, std::shared_ptr<ssh::Service> service);

// Points offboarding at the node reconciler.
void UseNodeReconciler(Hooks& hooks, std::shared_ptr<fleet::NodeReconciler> reconciler);

// Points the three reconcile hooks at the reconciler's trigger and lookup.
void UseReconciler(Hooks& hooks, std::shared_ptr<reconcile::Reconciler> reconciler);

class Server : public api::Operations {
 public:
  // The query object must be on the pool and outlive the server.
  Server(std::shared_ptr<dbx::Pool> db, db::Queries q, Settings settings, Hooks hooks = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Settings& settings() const { return settings_; }

  // Creates the apex tenant when it is missing and sends a failed one back to
  // provisioning; any other tenant of that slug is left alone. A blank slug
  // does nothing. Start-up logs what this returns and serves on.
  Status EnsureApexTenant(const Context& ctx, std::string_view slug, std::string_view admin_email);

  api::Pinger* ControlDatabase() override { return hooks_.ControlDatabase.get(); }
  const http::HandlerLoad* Handlers() override { return hooks_.HandlerLoad.get(); }

#define STEERD_HANDLERS_DECLARE(Op)                                  \
  Result<api::Op##ResponseObject> Op(const api::RequestContext& ctx, \
                                     api::Op##RequestObject request) override;
  STEERD_HANDLERS_DECLARE(ListTenants)
  STEERD_HANDLERS_DECLARE(CreateTenant)
  STEERD_HANDLERS_DECLARE(GetTenant)
  STEERD_HANDLERS_DECLARE(UpdateTenant)
  STEERD_HANDLERS_DECLARE(SuspendTenant)
  STEERD_HANDLERS_DECLARE(ReactivateTenant)
  STEERD_HANDLERS_DECLARE(ArchiveTenant)
  STEERD_HANDLERS_DECLARE(GetTenantInstall)
  STEERD_HANDLERS_DECLARE(GetTenantDeployment)
  STEERD_HANDLERS_DECLARE(ListTenantRoutes)
  STEERD_HANDLERS_DECLARE(AllocateTenantMail)
  STEERD_HANDLERS_DECLARE(GetTenantMail)
  STEERD_HANDLERS_DECLARE(UpdateTenantMail)
  STEERD_HANDLERS_DECLARE(ListReleases)
  STEERD_HANDLERS_DECLARE(CreateRelease)
  STEERD_HANDLERS_DECLARE(ListPreviews)
  STEERD_HANDLERS_DECLARE(UpsertPreview)
  STEERD_HANDLERS_DECLARE(DeletePreview)
  STEERD_HANDLERS_DECLARE(ListImages)
  STEERD_HANDLERS_DECLARE(SetDeploymentImagePin)
  STEERD_HANDLERS_DECLARE(GetControlPlaneInfo)
  STEERD_HANDLERS_DECLARE(GetMCPService)
  STEERD_HANDLERS_DECLARE(TriggerReconcile)
  STEERD_HANDLERS_DECLARE(GetReconcilePass)
  STEERD_HANDLERS_DECLARE(GetNodeAccessKey)
  STEERD_HANDLERS_DECLARE(ListNodes)
  STEERD_HANDLERS_DECLARE(GetNode)
  STEERD_HANDLERS_DECLARE(CreateNode)
  STEERD_HANDLERS_DECLARE(ProbeNode)
  STEERD_HANDLERS_DECLARE(SetNodeJumpHost)
  STEERD_HANDLERS_DECLARE(DrainNode)
  STEERD_HANDLERS_DECLARE(OffboardNode)
  STEERD_HANDLERS_DECLARE(DeleteNode)
  STEERD_HANDLERS_DECLARE(ListDeployments)
  STEERD_HANDLERS_DECLARE(GetDeploymentLogs)
  STEERD_HANDLERS_DECLARE(RestartDeployment)
  STEERD_HANDLERS_DECLARE(DeleteTenantDeployment)
  STEERD_HANDLERS_DECLARE(ReseedTenant)
  STEERD_HANDLERS_DECLARE(RunTenantSql)
  STEERD_HANDLERS_DECLARE(IntakeFeedback)
  STEERD_HANDLERS_DECLARE(ListTenantBackups)
  STEERD_HANDLERS_DECLARE(StartTenantBackup)
  STEERD_HANDLERS_DECLARE(GetBackupOverview)
  STEERD_HANDLERS_DECLARE(ListTenantRestoreDrills)
  STEERD_HANDLERS_DECLARE(StartTenantRestoreDrill)
  STEERD_HANDLERS_DECLARE(ListSelfBackups)
  STEERD_HANDLERS_DECLARE(CreateSelfBackup)
  STEERD_HANDLERS_DECLARE(ReceiveSelfBackup)
  STEERD_HANDLERS_DECLARE(GetSelfBackupArchive)
  STEERD_HANDLERS_DECLARE(ReportSelfVersion)
  STEERD_HANDLERS_DECLARE(ListSelfSnapshotInstances)
  STEERD_HANDLERS_DECLARE(CreateSelfSnapshotInstance)
  STEERD_HANDLERS_DECLARE(ResetSelfSnapshotInstance)
  STEERD_HANDLERS_DECLARE(PromoteSelfSnapshotInstance)
  STEERD_HANDLERS_DECLARE(DeleteSelfSnapshotInstance)
  // The audit log the operations above write.
  STEERD_HANDLERS_DECLARE(ListAudit)
#undef STEERD_HANDLERS_DECLARE

 protected:
  // A tenant service for one call.
  tenant::Service Tenants() const {
    return tenant::Service(db_, q_, settings_.BaseHost, settings_.ApexTenantSlug,
                           settings_.MailDomain);
  }
  db::Queries& Q() { return q_; }
  // The node records on the server's query object.
  fleet::Nodes NodeRecords() { return fleet::Nodes(q_); }
  // The backup and drill records on the server's query object.
  backup::Records BackupRecords() { return backup::Records(q_); }
  audit::AuditStore& Audit() { return audit_; }
  // Asks for a pass without waiting for it; the answer is not needed.
  void KickReconcile() const;

 private:
  Status EnsureDefaultBrokerAuth(const Context& ctx, const std::string& tenant_id,
                                 const std::string& email);
  template <typename Resp>
  Result<Resp> Transition(const api::RequestContext& ctx, const api::Uuid& id,
                          std::string_view target, std::string_view action);
  std::string ImageRef(std::string_view text) const;
  // The tenant a control token names, or the refusal to answer.
  std::expected<db::Tenant, api::ProblemResponse> SelfTenant(const api::RequestContext& ctx,
                                                             const std::string& token);
  // The tenant lifecycle on the erasure hooks, for one call.
  tenant::Lifecycle Lifecycle() const;
  std::optional<std::string> BranchForTag(const Context& ctx, const std::string& tag);
  // Runs fn over one session to the node; closes it on every path.
  Result<std::string> RunOnNode(const Context& ctx, const db::Node& node,
                                const std::function<Result<std::string>(fleet::Host&)>& fn);

  std::shared_ptr<dbx::Pool> db_;
  db::Queries q_;
  audit::QueriesAuditStore audit_;
  Settings settings_;
  Hooks hooks_;
  std::unique_ptr<feedback::Intake> feedback_;
};

// Around every operation: the install file is never kept by a cache, since
// each rendering replaces the tenant's tunnel key.
api::StrictMiddlewareFunc NoStoreInstallFile();

}  // namespace steerd::handlers
