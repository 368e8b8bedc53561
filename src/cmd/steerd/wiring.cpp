/*
 * Turns the loaded configuration, the database pool and the bootstrap secrets into the daemon's
 * object graph, then registers the background work of what was built. Construction order carries
 * the dependencies: metrics come first because the reconciler and the edge are handed them, the
 * fleet comes before the edge that publishes its routes, and the hooks are filled before the API
 * takes them. Optional parts are null pointers, and both the building and the job registration
 * test for null to leave a feature out. The small functions copy settings from the configuration
 * into the form a component takes.
 */
#include "cmd/steerd/wiring.h"

#include "backup/sweep_job.h"
#include "cmd/steerd/api_server.h"
#include "cmd/steerd/backups.h"
#include "cmd/steerd/derived.h"
#include "cmd/steerd/edge.h"
#include "cmd/steerd/hooks.h"
#include "cmd/steerd/mcp.h"
#include "cmd/steerd/nodes.h"
#include "cmd/steerd/previews.h"
#include "cmd/steerd/selfhost.h"
#include "cmd/steerd/workload.h"
#include "core/log.h"
#include "core/platform_domain.h"
#include "core/text.h"
#include "edge/ensurers.h"
#include "metrics/query_sources.h"
#include "openai/servicer.h"
#include "tenantdb/manager.h"

namespace steerd::cmd {
namespace {

reconcile::Config ReconcilerConfig(const config::File& cfg, const BootstrapSecrets& secrets,
                                   std::shared_future<std::string> blob_root) {
  const auto& dep = cfg.deployment;
  reconcile::Config rc;
  // The runner may still be asking the user manager where blobs live; the
  // first pass that needs the root waits for that, start-up does not.
  rc.TenantStorageRootLater = std::move(blob_root);
  rc.DefaultImage = dep.tenant_image;
  rc.BaseHost = dep.base_host;
  rc.PublicHTTPSPort = dep.public_https_port;
  rc.WorkloadPrefix = dep.workload_prefix;
  // An option left out of the configuration counts as false; only an explicit true turns this on.
  rc.RolloutActiveTenants = cfg.reconcile.rollout_active_tenants.value_or(false);
  rc.ApexTenantSlug = dep.apex_tenant;
  rc.PreviewRetirementGrace = cfg.reconcile.preview_retirement_grace;
  rc.MCPPublicURL = MCPTenantURL(cfg);
  rc.AnthropicAPIKey = cfg.anthropic.api_key;
  rc.FeedbackURL = FeedbackRelayURL(cfg);
  rc.FeedbackSecret = secrets.feedback;
  rc.ControlURL = ControlPublicURL(cfg);
  rc.ControlSecret = secrets.control;
  rc.Logger = LogLine;
  return rc;
}

tenantdb::Settings TenantDBSettings(const config::File& cfg) {
  const auto& db = cfg.database;
  tenantdb::Settings s;
  // Cluster and AppHost are assigned only when configured, so an empty entry leaves the value the
  // settings type starts with. The admin DSN and the secret have no such guard and are copied even
  // when empty.
  if (!db.tenant_cluster.empty()) s.Cluster = db.tenant_cluster;
  s.AdminDSN = db.tenant_admin_dsn;
  if (!db.tenant_app_host.empty()) s.AppHost = db.tenant_app_host;
  s.Secret = db.tenant_db_secret;
  s.Extensions = tenantdb::kTenantExtensions;
  s.Logger = LogLine;
  return s;
}

// Without an admin key nothing is minted; a shared key wins over both.
std::shared_ptr<openai::Servicer> OpenAIServicer(const config::File& cfg, db::Queries q) {
  openai::ServicerSettings s;
  // The client stays unset unless per-tenant keys are issued. The servicer itself is returned
  // either way, so callers need no null check.
  if (cfg.IssuesPerTenantKeys()) {
    s.client = std::make_shared<openai::Client>(
        openai::Client::Options{std::string(TrimSpace(cfg.openai.admin_key)), "", nullptr, {}});
  }
  s.queries.emplace(std::move(q));
  s.ProjectPrefix = cfg.OpenAIProjectPrefix();
  s.SharedKey = cfg.openai.api_key;
  s.Logger = LogLine;
  return std::make_shared<openai::Servicer>(std::move(s));
}

// The fleet publishes its platform services (Grafana) through the edge.
edge::ExtraRoutes PlatformRoutesOf(std::shared_ptr<fleet::NodeReconciler> fleet) {
  // With nodes disabled the edge gets an empty function rather than one that would call through a
  // null pointer. Otherwise the closure shares ownership, so the node reconciler lives as long as
  // its routes can be asked for.
  if (!fleet) return nullptr;
  return [fleet](const Context& ctx) { return fleet->PlatformRoutes(ctx); };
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
  // One source object over the metrics queries serves the fleet, the OpenAI credentials and,
  // further down, both backup metrics.
  auto sources = std::make_shared<metrics::QuerySources<db::MetricsQueries>>(q.metrics);
  c->metrics->AddFleet(sources);
  if (cfg.IssuesPerTenantKeys()) c->metrics->AddOpenAICredentials(sources);
  c->metrics_endpoint = MetricsRouter(c->metrics->Handler());

  // The reconciler on the workload runtime. What only the daemon's own
  // runner does (storage purges, container metrics, the MCP gateway beside
  // it) comes with that runner.
  WorkloadParts workload = given.workload(BuildWorkload(cfg));
  // The runtime and the blob root are taken from what the collaborators answered, not from
  // BuildWorkload directly, so a substitute takes effect here.
  c->reconciler = reconcile::Reconciler::New(
      pool, q, workload.runtime, std::make_shared<edge::DBRouteEnsurer>(q.routes),
      std::make_shared<edge::DBMailEnsurer>(q.mail, std::string(kPlatformDomain)),
      ReconcilerConfig(cfg, secrets, workload.blob_root));
  if (workload.own) {
    // The closure holds a share of the runner, so a purge stays possible for as long as the
    // reconciler keeps the closure.
    c->reconciler->WithStoragePurger(
        [runner = workload.own](const Context& ctx, const std::string& slug) {
          return runner->PurgeStorage(ctx, slug);
        });
    c->metrics->AddContainers(workload.own);
  }
  c->reconciler->WithObserver(c->metrics);
  // The tenant database manager and the OpenAI servicer are always built.
  auto tenant_dbs = std::make_shared<tenantdb::Manager>(TenantDBSettings(cfg));
  // Two handles from here on: tenant_dbs is the manager built from the configuration, tenant_db is
  // what the collaborators answered, possibly the same object. Passing the wrong one would bypass
  // a substitute.
  std::shared_ptr<reconcile::TenantDBManager> tenant_db = given.tenant_db(tenant_dbs);
  c->reconciler->WithTenantDB(tenant_db);
  std::shared_ptr<openai::Servicer> ai = OpenAIServicer(cfg, q);
  c->reconciler->WithOpenAI(ai);
  // The edge reloader and the profile-sign copier exist only with an edge
  // admin socket.
  c->fleet = BuildNodeReconciler(cfg, pool, q, nodes, secrets.control);
  // The broker's host is passed only when a handler was built, so a host name with no handler
  // behind it does not reach the edge.
  EdgeParts edge =
      BuildEdge(cfg, q, c->metrics, secrets.control, login_broker.handler ? login_broker.host : "",
                given.edge_admin, PlatformRoutesOf(c->fleet));
  // The collaborators have the last word on the syncer; a null answer leaves the reconciler
  // without one.
  if (auto syncer = given.edge(edge.syncer)) c->reconciler->WithEdge(syncer);
  if (edge.profile_sign) c->reconciler->WithAuxiliary(edge.profile_sign);
  c->api_front = std::move(edge.front);
  if (workload.own) {
    c->reconciler->WithAuxiliary(
        BuildMCPManager(cfg, q, workload.own, given.mcp_database(GatewayDatabaseOf(tenant_dbs))));
  }
  // The backup service, only with a repository; its metrics come with it.
  BackupParts backups = BuildBackups(cfg, pool, q, nodes, tenant_db, tenant_dbs);
  c->backups = backups.service;
  c->drills = backups.drills;
  // What depends on the backup service joins in one block, so without a service the metrics, the
  // reconciler's backups and its snapshots are left out together.
  if (backups.service) {
    c->metrics->AddBackups(sources);
    c->metrics->AddRestoreDrills(sources);
    c->reconciler->WithBackups(ReconcilerBackupsOf(backups.service));
    c->reconciler->WithSnapshots(backups.restorer);
  }
  Previews previews = BuildPreviews(cfg, pool, q, c->reconciler, LogLine);
  c->preview_watcher = previews.watcher;

  // The API, on what each subsystem gives it. An absent node dialer answers
  // 501 "not_configured"; absent drills answer "unavailable".
  handlers::Hooks hooks;
  handlers::UseReconciler(hooks, c->reconciler);
  hooks.ListImageTags = std::move(previews.list_image_tags);
  hooks.SelfHost = BuildSelfHostInstaller(cfg, q, secrets, tenant_db);
  UseWorkload(hooks, workload);
  if (nodes) handlers::UseNodeService(hooks, nodes);
  if (c->fleet) handlers::UseNodeReconciler(hooks, c->fleet);
  // A substitute's connection strings are not the manager's to repair.
  UseTenantDatabases(hooks, tenant_db, tenant_db == tenant_dbs ? tenant_dbs : nullptr);
  UseFeedback(hooks, cfg, secrets.feedback);
  UseOpenAI(hooks, ai);
  UseBackups(hooks, backups);
  hooks.ControlSecret = secrets.control;
  hooks.Snapshots = BuildSnapshots(cfg, pool, q, tenant_db, c->reconciler);
  // The hooks are moved away here, so a hook has to be set above this line to reach the API.
  ApiParts api = BuildApi(cfg, pool, q, secrets, login_broker, std::move(hooks));
  c->server = std::move(api.server);
  c->api = std::move(api.handler);
  c->api_bodies = std::move(api.bodies);
  c->api_admit = std::move(api.admit);
  c->api_load = std::move(api.load);
  return c;
}

broker::BrokerSettings BrokerSettingsOf(const config::File& cfg) {
  const auto& b = cfg.broker;
  // The base host comes from the deployment section, unlike the other values. Designated
  // initializers must follow the order in which the struct declares its members.
  return broker::BrokerSettings{.base_host = cfg.deployment.base_host,
                                .issuer = b.issuer,
                                .key_path = b.key_path,
                                .microsoft_id = b.microsoft_id,
                                .microsoft_secret = b.microsoft_secret,
                                .google_id = b.google_id,
                                .google_secret = b.google_secret};
}

// Each optional block tests a pointer that BuildComponents may have left null, so a disabled
// component adds no worker, schedule or queue. The reconciler needs no test because it is built in
// every configuration.
void RegisterJobs(const config::File& cfg, Components& c, jobs::Runtime& runtime) {
  runtime.AddWorker(c.reconciler->Worker());
  runtime.AddPeriodic(c.reconciler->PeriodicJob(cfg.reconcile.interval));
  runtime.AddQueue(std::string(reconcile::kPassQueue), 1);
  // The backup sweep registers no queue of its own, and neither does the preview poll below.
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
    // Drills have two workers but one schedule: only the sweep is periodic, while a run has its
    // own argument type and is not scheduled here.
    runtime.AddWorker(std::shared_ptr<jobs::Worker<backup::drill::RunArgs>>(
        std::make_shared<backup::drill::RunWorker>(c.drills)));
    runtime.AddPeriodic(backup::drill::SweepPeriodic());
    runtime.AddQueue(std::string(backup::drill::kQueue), 1);
  }
}

http::Handler MetricsRouter(http::Handler metrics) {
  return [metrics = std::move(metrics)](http::ResponseWriter& w, http::Request& r) {
    // The path is tested before the method: a POST to /metrics gets 405, a POST to /other gets
    // 404. The match is exact, so /metrics/ is not found either.
    if (r.path != "/metrics") {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
      return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      // HTTP requires a 405 response to list the permitted methods in Allow.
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
