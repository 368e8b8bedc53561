#include "cmd/steerd/wiring.h"

#include "api/auth_middleware.h"
#include "api/front_door.h"
#include "api/signin.h"
#include "cmd/steerd/absent.h"
#include "cmd/steerd/derived.h"
#include "core/log.h"
#include "core/platform_domain.h"
#include "core/text.h"
#include "metrics/query_sources.h"
#include "platform/ensurers.h"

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

reconcile::Config ReconcilerConfig(const config::File& cfg, const BootstrapSecrets& secrets) {
  const auto& dep = cfg.deployment;
  reconcile::Config rc;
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

}  // namespace

std::unique_ptr<Components> BuildComponents(const config::File& cfg,
                                            std::shared_ptr<dbx::Pool> pool, db::Queries q,
                                            const BootstrapSecrets& secrets,
                                            const Collaborators& given) {
  auto c = std::make_unique<Components>();

  // Metrics. The backup, restore-drill and container sources join when the
  // backup service and the workload runtime are part of the build.
  c->metrics = std::make_shared<metrics::Metrics>();
  auto sources = std::make_shared<metrics::QuerySources<db::Queries>>(q);
  c->metrics->AddFleet(sources);
  if (cfg.IssuesPerTenantKeys()) c->metrics->AddOpenAICredentials(sources);
  c->metrics_endpoint = MetricsRouter(c->metrics->Handler());

  // The reconciler. Unless given, the workload runtime is a stand-in that
  // refuses until its implementation is wired here; the edge reloader,
  // tenant database manager, OpenAI servicer, MCP manager, profile-sign
  // copier, backup service and snapshot restorer stay off likewise, so a
  // pass over an empty platform succeeds and a provisioning tenant fails
  // with the missing component named.
  std::shared_ptr<reconcile::NodeRunner> workload_runtime = given.workload_runtime;
  if (!workload_runtime) workload_runtime = std::make_shared<AbsentWorkloadRuntime>();
  c->reconciler = reconcile::Reconciler::New(
      pool, q, std::move(workload_runtime), std::make_shared<platform::DBRouteEnsurer>(q),
      std::make_shared<platform::DBMailEnsurer>(q, std::string(kPlatformDomain)),
      ReconcilerConfig(cfg, secrets));
  c->reconciler->WithObserver(c->metrics);
  if (given.tenant_db) c->reconciler->WithTenantDB(given.tenant_db);
  if (given.edge) c->reconciler->WithEdge(given.edge);

  // The API server state. The self-host installer, the preview image tags,
  // the node service, the login broker with its host dispatch, the feedback
  // issue creator, snapshots, backups and drills are wired here once they
  // are part of the build; until then their operations answer 501
  // "not_configured".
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
  settings.PlatformHostNames = NamedPlatformHosts(cfg);
  handlers::Hooks hooks;
  handlers::UseReconciler(hooks, c->reconciler);
  hooks.ControlDatabase = std::make_shared<PoolPinger>(pool);
  c->server = std::make_unique<handlers::Server>(pool, q, std::move(settings), std::move(hooks));

  // The API handler: operator authentication around every operation and the
  // sign-in endpoints.
  auto auth = std::make_shared<const api::Authenticator>(
      api::AuthSettings{cfg.auth.mode, secrets.auth.session_secret, nullptr});
  api::FrontDoorOptions door;
  door.middlewares = {handlers::NoStoreInstallFile(), api::AuthMiddleware(auth)};
  // Active in every mode: outside "oidc" login answers that no provider is
  // there, logout clears the cookie and "me" names the development principal.
  door.sign_in = api::SignInHandler(api::SignInOptions{secrets.auth, auth, nullptr});
  c->api = api::FrontDoor(*c->server, std::move(door));
  return c;
}

void RegisterJobs(const config::File& cfg, Components& c, jobs::Runtime& runtime) {
  runtime.AddWorker(c.reconciler->Worker());
  runtime.AddPeriodic(c.reconciler->PeriodicJob(cfg.reconcile.interval));
  runtime.AddQueue(std::string(reconcile::kPassQueue), 1);
  // The preview poll, the backup and drill sweeps, drill runs and node
  // applies are registered here with their services once those are part of
  // the build; until then none of those kinds is registered.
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
