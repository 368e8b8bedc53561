#include "cmd/steerd/wiring.h"

#include "api/front_door.h"
#include "auth/middleware.h"
#include "auth/signin.h"
#include "backup/instances/restorer.h"
#include "backup/sweep_job.h"
#include "cmd/steerd/derived.h"
#include "cmd/steerd/drills.h"
#include "cmd/steerd/edge.h"
#include "cmd/steerd/local_units.h"
#include "cmd/steerd/mcp.h"
#include "cmd/steerd/nodes.h"
#include "cmd/steerd/previews.h"
#include "cmd/steerd/selfhost.h"
#include "cmd/steerd/workload.h"
#include "console/dist.h"
#include "console/spa.h"
#include "core/log.h"
#include "core/platform_domain.h"
#include "core/text.h"
#include "edge/ensurers.h"
#include "feedback/forgejo.h"
#include "httpclient/client.h"
#include "metrics/query_sources.h"
#include "openai/servicer.h"
#include "runtime/systemd/command.h"
#include "tenantdb/manager.h"

namespace steerd::cmd {
namespace {

// The readiness probes' view of the control pool.
class PoolPinger final : public api::Pinger {
 public:
  explicit PoolPinger(std::shared_ptr<dbx::Pool> pool) : pool_(std::move(pool)) {}
  Status Ping(const Context& ctx) override { return pool_->Ping(ctx); }

 private:
  std::shared_ptr<dbx::Pool> pool_;
};

void LogThrough(std::string_view line) { LogLine(line); }

// Service tokens are signed with the tenant database manager's per-tenant
// key; without a manager no tenant can be pulled from.
class TenantDBKeys final : public backup::SigningKeySource {
 public:
  explicit TenantDBKeys(std::shared_ptr<reconcile::TenantDBManager> tdb) : tdb_(std::move(tdb)) {}
  Result<std::string> AccessSigningKey(const Context&, const std::string& tenant_id) override {
    if (!tdb_) return Fail("tenant database manager is not configured");
    return tdb_->AccessSigningKey(tenant_id);
  }

 private:
  std::shared_ptr<reconcile::TenantDBManager> tdb_;
};

// The reconciler's view of the backup service.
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

std::shared_ptr<backup::Service> BuildBackups(const config::File& cfg, db::Queries q,
                                              std::shared_ptr<reconcile::TenantDBManager> tdb) {
  backup::Settings s;
  s.repository = std::string(TrimSpace(cfg.backup.repository));
  s.password = cfg.backup.password;
  s.env = cfg.BackupEnvList();
  if (!cfg.backup.secrets_dir.empty()) s.secrets_dir = cfg.backup.secrets_dir;
  if (!cfg.deployment.tenant_storage.empty()) s.storage_root = cfg.deployment.tenant_storage;
  s.control_dsn = cfg.database.control_dsn;
  s.drill_hour = static_cast<int>(cfg.backup.drill_hour);
  return std::make_shared<backup::Service>(q, std::make_shared<runtime::systemd::ExecCommander>(),
                                           std::make_shared<TenantDBKeys>(std::move(tdb)), s);
}

reconcile::Config ReconcilerConfig(const config::File& cfg, const BootstrapSecrets& secrets,
                                   std::string storage_root) {
  const auto& dep = cfg.deployment;
  reconcile::Config rc;
  rc.TenantStorageRoot = std::move(storage_root);
  rc.DefaultImage = dep.tenant_image;
  rc.BaseHost = dep.base_host;
  rc.PublicHTTPSPort = dep.public_https_port;
  rc.WorkloadPrefix = dep.workload_prefix;
  rc.RolloutActiveTenants = cfg.reconcile.rollout_active_tenants.value_or(false);
  rc.ApexTenantSlug = dep.apex_tenant;
  rc.PreviewRetirementGrace = cfg.reconcile.preview_retirement_grace;
  rc.MCPPublicURL = MCPTenantURL(cfg);
  rc.AnthropicAPIKey = cfg.anthropic.api_key;
  rc.FeedbackURL = FeedbackRelayURL(cfg);
  rc.FeedbackSecret = secrets.feedback;
  rc.ControlURL = ControlPublicURL(cfg);
  rc.ControlSecret = secrets.control;
  rc.Logger = LogThrough;
  return rc;
}

// The backup-instance service: trial tokens are signed with the tenant
// database manager's keys, and every recorded request asks for a pass.
std::shared_ptr<backup::instances::Service> BuildSnapshots(
    const config::File& cfg, std::shared_ptr<dbx::Pool> pool, db::Queries q,
    std::shared_ptr<reconcile::TenantDBManager> tdb,
    std::shared_ptr<reconcile::Reconciler> reconciler) {
  backup::instances::Service::Settings s;
  s.base_host = cfg.deployment.base_host;
  s.public_https_port = cfg.deployment.public_https_port;
  s.limits.ttl = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.snapshot.ttl);
  s.limits.max_per_tenant = static_cast<int>(cfg.snapshot.max_per_tenant);
  s.limits.max_total = static_cast<int>(cfg.snapshot.max_total);
  if (tdb) s.keys = std::make_shared<TenantDBKeys>(std::move(tdb));
  s.trigger = [reconciler] { return reconciler->Trigger(); };
  return std::make_shared<backup::instances::Service>(std::move(pool), q, std::move(s));
}

tenantdb::Settings TenantDBSettings(const config::File& cfg) {
  const auto& db = cfg.database;
  tenantdb::Settings s;
  if (!db.tenant_cluster.empty()) s.Cluster = db.tenant_cluster;
  s.AdminDSN = db.tenant_admin_dsn;
  if (!db.tenant_app_host.empty()) s.AppHost = db.tenant_app_host;
  s.Secret = db.tenant_db_secret;
  s.Extensions = tenantdb::kTenantExtensions;
  s.Logger = LogThrough;
  return s;
}

// Without an admin key nothing is minted; a shared key wins over both.
std::shared_ptr<openai::Servicer> OpenAIServicer(const config::File& cfg, db::Queries q) {
  openai::ServicerSettings s;
  if (cfg.IssuesPerTenantKeys()) {
    s.client = std::make_shared<openai::Client>(
        openai::Client::Options{std::string(TrimSpace(cfg.openai.admin_key)), "", nullptr, {}});
  }
  s.queries.emplace(std::move(q));
  s.ProjectPrefix = cfg.OpenAIProjectPrefix();
  s.SharedKey = cfg.openai.api_key;
  s.Logger = LogThrough;
  return std::make_shared<openai::Servicer>(std::move(s));
}

}  // namespace

std::unique_ptr<Components> BuildComponents(const config::File& cfg,
                                            std::shared_ptr<dbx::Pool> pool, db::Queries q,
                                            const BootstrapSecrets& secrets,
                                            std::shared_ptr<ssh::Service> nodes,
                                            const Collaborators& given,
                                            const broker::BuiltBroker& login_broker) {
  auto c = std::make_unique<Components>();

  // Metrics. The backup and restore-drill sources join with a backup
  // repository, the container source with the daemon's own workload runner.
  c->metrics = std::make_shared<metrics::Metrics>();
  auto sources = std::make_shared<metrics::QuerySources<db::Queries>>(q);
  c->metrics->AddFleet(sources);
  if (cfg.IssuesPerTenantKeys()) c->metrics->AddOpenAICredentials(sources);
  c->metrics_endpoint = MetricsRouter(c->metrics->Handler());

  // The reconciler on the workload runner, unless a test gives another
  // runtime, with the MCP gateway's manager beside it on the same runner.
  // The backup service and snapshot restorer join below with a repository.
  // The tenant database manager and the OpenAI servicer are always built.
  auto runner = BuildWorkloadRunner(cfg);
  std::shared_ptr<reconcile::NodeRunner> workload_runtime = given.workload_runtime;
  if (!workload_runtime) workload_runtime = runner;
  c->reconciler = reconcile::Reconciler::New(
      pool, q, workload_runtime, std::make_shared<edge::DBRouteEnsurer>(q),
      std::make_shared<edge::DBMailEnsurer>(q, std::string(kPlatformDomain)),
      ReconcilerConfig(cfg, secrets, runner->BlobRoot()));
  if (!given.workload_runtime) {
    c->reconciler->WithStoragePurger([runner](const Context& ctx, const std::string& slug) {
      return runner->PurgeStorage(ctx, slug);
    });
    c->metrics->AddContainers(runner);
    c->workload_runner = runner;
  }
  c->reconciler->WithObserver(c->metrics);
  auto tenant_dbs = std::make_shared<tenantdb::Manager>(TenantDBSettings(cfg));
  std::shared_ptr<reconcile::TenantDBManager> tenant_db =
      given.tenant_db ? given.tenant_db : tenant_dbs;
  c->reconciler->WithTenantDB(tenant_db);
  std::shared_ptr<openai::Servicer> ai = OpenAIServicer(cfg, q);
  c->reconciler->WithOpenAI(ai);
  // The edge reloader and the profile-sign copier exist only with an edge
  // admin socket; a given edge takes the reloader's place.
  // The fleet publishes its platform services (Grafana) through the edge.
  c->fleet = BuildNodeReconciler(cfg, pool, q, nodes, secrets.control);
  edge::ExtraRoutes platform_routes;
  if (c->fleet) {
    platform_routes = [fleet = c->fleet](const Context& ctx) { return fleet->PlatformRoutes(ctx); };
  }
  EdgeParts edge =
      BuildEdge(cfg, q, c->metrics, secrets.control, login_broker.handler ? login_broker.host : "",
                given.edge_admin, std::move(platform_routes));
  if (given.edge) edge.syncer = given.edge;
  if (edge.syncer) c->reconciler->WithEdge(edge.syncer);
  if (edge.profile_sign) c->reconciler->WithAuxiliary(edge.profile_sign);
  if (!given.workload_runtime) {
    c->reconciler->WithAuxiliary(BuildMCPManager(
        cfg, q, runner, given.mcp_database ? given.mcp_database : GatewayDatabaseOf(tenant_dbs)));
  }
  // The backup service, only with a repository; its metrics come with it.
  if (cfg.BackupsEnabled()) {
    c->backups = BuildBackups(cfg, q, tenant_db);
    c->metrics->AddBackups(sources);
    c->metrics->AddRestoreDrills(sources);
    c->reconciler->WithBackups(std::make_shared<ReconcilerBackups>(c->backups));
    auto releases = ReleaseSourcesOf(cfg);
    auto restorer = std::make_shared<backup::instances::Restorer>(
        backup::instances::Restorer::Settings{.restic = std::make_shared<ServiceRestic>(c->backups),
                                              .artifacts = releases.store,
                                              .releases = releases.resolver,
                                              .storage_root = cfg.deployment.tenant_storage});
    c->reconciler->WithSnapshots(restorer);
    // Drills boot a backup's release the way a restore does.
    c->drills = BuildDrills(cfg, pool, nodes, restorer, tenant_db, tenant_dbs);
  }
  Previews previews = BuildPreviews(cfg, pool, q, c->reconciler, LogThrough);
  c->preview_watcher = previews.watcher;

  // The API server state. An absent node dialer answers 501
  // "not_configured"; absent drills answer "unavailable".
  const auto& dep = cfg.deployment;
  handlers::Settings settings;
  settings.BaseHost = dep.base_host;
  settings.MailDomain = std::string(kPlatformDomain);
  settings.ApexTenantSlug = dep.apex_tenant;
  settings.ImageRepository = cfg.registry.preview_repo;
  settings.PreviewTagPrefix = cfg.registry.preview_prefix;
  settings.DeploymentEnvironment = dep.environment;
  settings.AllowDestructive = cfg.DestructiveAllowed();
  settings.MCPPublicURL = MCPPublicURL(cfg);
  settings.MCPDesiredImage = cfg.mcp.image;
  settings.WorkloadPrefix = dep.workload_prefix;
  if (login_broker.handler) {
    settings.BrokerEnabled = true;
    settings.DefaultBrokerProviders = login_broker.providers;
  }
  settings.PlatformHostNames = NamedPlatformHosts(cfg);
  handlers::Hooks hooks;
  handlers::UseReconciler(hooks, c->reconciler);
  hooks.ControlDatabase = std::make_shared<PoolPinger>(pool);
  c->api_load = std::make_shared<http::HandlerLoad>();
  hooks.HandlerLoad = c->api_load;
  hooks.ListImageTags = std::move(previews.list_image_tags);
  hooks.SelfHost = BuildSelfHostInstaller(cfg, q, secrets, tenant_db);
  if (c->workload_runner) hooks.Local = LocalSupervisorOf(c->workload_runner);
  if (nodes) handlers::UseNodeService(hooks, nodes);
  if (c->fleet) handlers::UseNodeReconciler(hooks, c->fleet);
  // A tenant's erasure and the SQL console. Without a backup repository no
  // repository snapshots are forgotten. A runtime given by a test purges
  // nothing, so a deletion of a tenant with storage fails there naming the
  // missing step.
  hooks.StopTenant = [workload_runtime](const Context& ctx, const std::string& slug) {
    return workload_runtime->Stop(ctx, slug);
  };
  if (!given.workload_runtime) {
    hooks.PurgeStorage = [runner](const Context& ctx, const std::string& slug) {
      return runner->PurgeStorage(ctx, slug);
    };
  }
  hooks.DropTenantDB = [tenant_db](const Context& ctx, const std::string& id,
                                   const std::string& slug) {
    return tenant_db->DropDatabase(ctx, id, slug);
  };
  hooks.TenantDSN = [tenant_db](const std::string& id, const std::string& slug) {
    auto described = tenant_db->DescribeDatabase(id, slug);
    return std::pair{std::move(described.AppDSN), std::move(described.DBName)};
  };
  hooks.FeedbackSecret = secrets.feedback;
  if (cfg.feedback.enabled) {
    httpclient::Options http;
    http.timeout = std::chrono::seconds(15);
    hooks.FeedbackCreator = std::make_shared<feedback::Forgejo>(forge::IssuesSettings{
        cfg.feedback.forgejo_api_url, cfg.feedback.forgejo_repository, cfg.feedback.forgejo_token,
        std::make_shared<const httpclient::Client>(http)});
  }
  hooks.RevokeOpenAIKey = [ai](const Context& ctx, const std::string& id, const std::string& slug,
                               const std::string& kind) {
    return ai->RevokeCredential(ctx, id, slug, kind);
  };
  hooks.Backups = c->backups;
  hooks.Drills = c->drills;
  if (c->backups) {
    hooks.ForgetBackups = [backups = c->backups](const Context& ctx, const std::string& id) {
      return backups->ForgetTenant(ctx, id);
    };
  }
  hooks.ControlSecret = secrets.control;
  hooks.Snapshots = BuildSnapshots(cfg, pool, q, tenant_db, c->reconciler);
  c->server = std::make_unique<handlers::Server>(pool, q, std::move(settings), std::move(hooks));

  // The API handler: operator authentication around every operation and the
  // sign-in endpoints.
  auto auth = std::make_shared<const auth::Authenticator>(
      auth::AuthSettings{cfg.auth.mode, secrets.auth.session_secret, nullptr});
  api::FrontDoorOptions door;
  door.middlewares = {handlers::NoStoreInstallFile(), auth::AuthMiddleware(auth)};
  // Active in every mode: outside "oidc" login answers that no provider is
  // there, logout clears the cookie and "me" names the development principal.
  door.sign_in = auth::SignInHandler(auth::SignInOptions{secrets.auth, auth, nullptr});
  door.console = console::SpaHandler(console::Dist());
  c->api = api::FrontDoor(*c->server, std::move(door));
  c->api_bodies = api::FrontDoorBodyPlan;
  if (login_broker.handler) {
    c->api = broker::BrokerHostDispatch(login_broker.host, login_broker.handler, std::move(c->api));
    c->api_bodies = broker::BrokerHostBodyPlan(login_broker.host, std::move(c->api_bodies));
  }
  return c;
}

broker::BrokerSettings BrokerSettingsOf(const config::File& cfg) {
  const auto& b = cfg.broker;
  return broker::BrokerSettings{.base_host = cfg.deployment.base_host,
                                .issuer = b.issuer,
                                .key_path = b.key_path,
                                .microsoft_id = b.microsoft_id,
                                .microsoft_secret = b.microsoft_secret,
                                .google_id = b.google_id,
                                .google_secret = b.google_secret};
}

void RegisterJobs(const config::File& cfg, Components& c, jobs::Runtime& runtime) {
  runtime.AddWorker(c.reconciler->Worker());
  runtime.AddPeriodic(c.reconciler->PeriodicJob(cfg.reconcile.interval));
  runtime.AddQueue(std::string(reconcile::kPassQueue), 1);
  if (c.backups) {
    runtime.AddWorker(std::shared_ptr<jobs::Worker<backup::SweepArgs>>(
        std::make_shared<backup::SweepWorker>(c.backups)));
    runtime.AddPeriodic(backup::SweepPeriodic());
  }
  if (c.fleet) {
    runtime.AddWorker(c.fleet->Worker());
    runtime.AddPeriodic(c.fleet->PeriodicJob(cfg.nodes.interval));
    runtime.AddQueue(std::string(fleet::kNodesQueue), 1);
  }
  if (c.preview_watcher) {
    runtime.AddWorker(std::shared_ptr<jobs::Worker<tenant::PollArgs>>(c.preview_watcher->Worker()));
    runtime.AddPeriodic(c.preview_watcher->PeriodicJob());
  }
  // Drills run one at a time on a queue of their own.
  if (c.drills) {
    runtime.AddWorker(std::shared_ptr<jobs::Worker<backup::drill::SweepArgs>>(
        std::make_shared<backup::drill::SweepWorker>(c.drills)));
    runtime.AddWorker(std::shared_ptr<jobs::Worker<backup::drill::RunArgs>>(
        std::make_shared<backup::drill::RunWorker>(c.drills)));
    runtime.AddPeriodic(backup::drill::SweepPeriodic());
    runtime.AddQueue(std::string(backup::drill::kQueue), 1);
  }
}

http::Handler MetricsRouter(http::Handler metrics) {
  return [metrics = std::move(metrics)](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/metrics") {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
      return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(405);
      (void)w.Write("Method Not Allowed\n");
      return;
    }
    metrics(w, r);
  };
}

}  // namespace steerd::cmd
