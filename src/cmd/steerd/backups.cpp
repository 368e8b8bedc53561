/*
 * Wires the daemon's backup side from its configuration: the repository-backed service, the
 * restorer and drills built on it, and the separate service for backup instances. The private
 * classes are thin adapters between the interfaces of the backup, restore and reconcile code; each
 * shares ownership of what it forwards to, so the target lives at least as long as the adapter.
 * BuildBackups comes before ReconcilerBackupsOf, which wraps the service it made. BuildSnapshots
 * does not look at whether backups are enabled, but it needs a reconciler to trigger.
 */
#include "cmd/steerd/backups.h"

#include "cmd/steerd/drills.h"
#include "cmd/steerd/workload.h"
#include "core/text.h"
#include "runtime/systemd/command.h"

namespace steerd::cmd {
namespace {

// Service tokens are signed with the tenant database manager's per-tenant
// key; without a manager no tenant can be pulled from.
class TenantDBKeys final : public backup::SigningKeySource {
 public:
  explicit TenantDBKeys(std::shared_ptr<reconcile::TenantDBManager> tdb) : tdb_(std::move(tdb)) {}
  Result<std::string> AccessSigningKey(const Context&, const std::string& tenant_id) override {
    // The manager may be null, because BuildService wraps whatever it is handed. Its absence then
    // shows as an error on the first request for a key, not as a failed start.
    if (!tdb_) return Fail("tenant database manager is not configured");
    return tdb_->AccessSigningKey(tenant_id);
  }

 private:
  std::shared_ptr<reconcile::TenantDBManager> tdb_;
};

// Lets the reconciler reach the backup service through its own BackupRunner interface; arguments,
// results and errors pass through unchanged.
class ReconcilerBackups final : public reconcile::BackupRunner {
 public:
  explicit ReconcilerBackups(std::shared_ptr<backup::Service> s) : s_(std::move(s)) {}
  Status ForgetTenant(const Context& ctx, const std::string& tenant_id) override {
    return s_->ForgetTenant(ctx, tenant_id);
  }
  Status LoadArchive(const Context& ctx, const std::string& tenant_id, const std::string& endpoint,
                     const std::string& archive_path) override {
    return s_->LoadArchive(ctx, tenant_id, endpoint, archive_path);
  }
  Status PreImportBackup(const Context& ctx, const std::string& tenant_id) override {
    return s_->PreImportBackup(ctx, tenant_id);
  }
  Result<std::string> PromoteArchive(const Context& ctx, const std::string& trial) override {
    return s_->PromoteArchive(ctx, trial);
  }
  Status ReplayErasures(const Context& ctx, const std::string& source_tenant_id,
                        const std::string& copy_tenant_id, const std::string& endpoint) override {
    return s_->ReplayErasures(ctx, source_tenant_id, copy_tenant_id, endpoint);
  }

 private:
  std::shared_ptr<backup::Service> s_;
};

// The instance restorer restores through the backup service's repository.
class ServiceRestic final : public backup::instances::ResticRestorer {
 public:
  explicit ServiceRestic(std::shared_ptr<backup::Service> s) : s_(std::move(s)) {}
  Status ResticRestore(const Context& ctx, const std::string& ref,
                       const std::string& target) override {
    return s_->ResticRestore(ctx, ref, target);
  }

 private:
  std::shared_ptr<backup::Service> s_;
};

std::shared_ptr<backup::Service> BuildService(const config::File& cfg, db::Queries q,
                                              std::shared_ptr<reconcile::TenantDBManager> tdb) {
  backup::Settings s;
  // Trimmed here just as the drills' ResticEnv trims it, so both name the same repository even
  // when the setting has stray blanks around it.
  s.repository = std::string(TrimSpace(cfg.backup.repository));
  s.password = cfg.backup.password;
  s.env = cfg.BackupEnvList();
  // An empty setting is not copied, here and for the storage root below, so whatever value
  // backup::Settings starts with stays in force.
  if (!cfg.backup.secrets_dir.empty()) s.secrets_dir = cfg.backup.secrets_dir;
  if (!cfg.deployment.tenant_storage.empty()) s.storage_root = cfg.deployment.tenant_storage;
  s.control_dsn = cfg.database.control_dsn;
  s.drill_hour = static_cast<int>(cfg.backup.drill_hour);
  return std::make_shared<backup::Service>(q, std::make_shared<runtime::systemd::ExecCommander>(),
                                           std::make_shared<TenantDBKeys>(std::move(tdb)), s);
}

}  // namespace

BackupParts BuildBackups(const config::File& cfg, std::shared_ptr<dbx::Pool> pool, db::Queries q,
                         std::shared_ptr<ssh::Service> nodes,
                         std::shared_ptr<reconcile::TenantDBManager> tenant_db,
                         std::shared_ptr<const tenantdb::Manager> tenant_dbs) {
  BackupParts out;
  if (!cfg.BackupsEnabled()) return out;
  // tenant_db is copied here and moved only into BuildDrills below; moving it already now would
  // hand the drills a null manager.
  out.service = BuildService(cfg, q, tenant_db);
  auto releases = ReleaseSourcesOf(cfg);
  out.restorer = std::make_shared<backup::instances::Restorer>(
      backup::instances::Restorer::Settings{.restic = std::make_shared<ServiceRestic>(out.service),
                                            .artifacts = releases.store,
                                            .releases = releases.resolver,
                                            .storage_root = cfg.deployment.tenant_storage});
  // Drills boot a backup's release the way a restore does.
  out.drills = BuildDrills(cfg, std::move(pool), std::move(nodes), out.restorer,
                           std::move(tenant_db), std::move(tenant_dbs));
  // The drills can still be null here while the service and the restorer are set, since
  // BuildDrills answers null without nodes.
  return out;
}

// Needs a non-null service: the adapter forwards without a check, so the null service BuildBackups
// leaves when backups are off must not be wrapped.
std::shared_ptr<reconcile::BackupRunner> ReconcilerBackupsOf(
    std::shared_ptr<backup::Service> service) {
  return std::make_shared<ReconcilerBackups>(std::move(service));
}

std::shared_ptr<backup::instances::Service> BuildSnapshots(
    const config::File& cfg, std::shared_ptr<dbx::Pool> pool, db::Queries q,
    std::shared_ptr<reconcile::TenantDBManager> tdb,
    std::shared_ptr<reconcile::Reconciler> reconciler) {
  backup::instances::Service::Settings s;
  s.base_host = cfg.deployment.base_host;
  s.public_https_port = cfg.deployment.public_https_port;
  // The cast cuts off anything finer than a millisecond.
  s.limits.ttl = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.snapshot.ttl);
  s.limits.max_per_tenant = static_cast<int>(cfg.snapshot.max_per_tenant);
  s.limits.max_total = static_cast<int>(cfg.snapshot.max_total);
  // Without a manager the key source keeps its default, unlike in BuildService, which always
  // passes an adapter that reports the missing manager on use.
  if (tdb) s.keys = std::make_shared<TenantDBKeys>(std::move(tdb));
  // Captured by value, so the reconciler lives at least as long as the trigger. It must not be
  // null, as the call dereferences it unchecked.
  s.trigger = [reconciler] { return reconciler->Trigger(); };
  return std::make_shared<backup::instances::Service>(std::move(pool), q, std::move(s));
}

}  // namespace steerd::cmd
