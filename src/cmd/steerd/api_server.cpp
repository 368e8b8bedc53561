/*
 * Assembles the API's HTTP side from the configuration, the database pool, the secrets and the
 * optional login broker. The result carries the server, its handler, the plan for request bodies,
 * the admission check and the load counter. The front door is built first, and the broker's host
 * is then wrapped around it when a broker exists. One authenticator is shared by the middleware,
 * the sign-in handler and admission, so they judge sessions by the same settings.
 */
#include "cmd/steerd/api_server.h"

#include <string>
#include <utility>

#include "api/front_door.h"
#include "auth/middleware.h"
#include "auth/signin.h"
#include "cmd/steerd/derived.h"
#include "console/dist.h"
#include "console/spa.h"
#include "core/platform_domain.h"
#include "feedback/intake.h"
#include "handlers/answers.h"
#include "token/controltoken.h"
#include "token/feedback.h"

namespace steerd::cmd {
namespace {

// The readiness probes' view of the control pool.
class PoolPinger final : public api::Pinger {
 public:
  // Shares ownership of the pool, so a probe can still ping it whatever else has let go of it.
  explicit PoolPinger(std::shared_ptr<dbx::Pool> pool) : pool_(std::move(pool)) {}
  Status Ping(const Context& ctx) override { return pool_->Ping(ctx); }

 private:
  std::shared_ptr<dbx::Pool> pool_;
};

handlers::Settings ApiSettings(const config::File& cfg, const broker::BuiltBroker& login_broker) {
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
  // Without a broker handler, the broker settings keep their defaults; the handler's presence is
  // the one switch, here and in BuildApi.
  if (login_broker.handler) {
    settings.BrokerEnabled = true;
    settings.DefaultBrokerProviders = login_broker.providers;
  }
  settings.PlatformHostNames = NamedPlatformHosts(cfg);
  return settings;
}

// The credentials of the API's requests as their headers carry them, checked
// by signature alone.
api::HeaderCredentials CredentialsOf(std::shared_ptr<const auth::Authenticator> auth,
                                     const BootstrapSecrets& secrets) {
  using Tenant = std::expected<std::string, api::ProblemResponse>;
  // The closures hold the authenticator by shared pointer and the secrets by value, because they
  // are called long after this function's arguments are gone.
  api::HeaderCredentials c;
  // Hands back only the refusal part of the result; who the caller is gets dropped, as admission
  // needs just the verdict.
  c.operator_session = [auth = std::move(auth)](const http::Request& r) {
    return auth->Authenticate(r).refusal;
  };
  // Success yields the tenant the token names, and failure the problem response to send. The
  // control check below has the same shape but its own secret and refusal, so the two kinds of
  // token stay apart.
  c.feedback = [secret = secrets.feedback](std::string_view token) -> Tenant {
    if (auto tenant = token::feedback::Verify(secret, token)) return *tenant;
    return std::unexpected(feedback::InvalidTokenProblem());
  };
  c.control = [secret = secrets.control](std::string_view token) -> Tenant {
    if (auto tenant = token::control::Verify(secret, token)) return *tenant;
    return std::unexpected(handlers::InvalidControlTokenRefusal());
  };
  return c;
}

}  // namespace

ApiParts BuildApi(const config::File& cfg, std::shared_ptr<dbx::Pool> pool, db::Queries q,
                  const BootstrapSecrets& secrets, const broker::BuiltBroker& login_broker,
                  handlers::Hooks hooks) {
  ApiParts out;
  // Must come before the pool is moved into the server below; the pinger takes its own reference
  // here.
  hooks.ControlDatabase = std::make_shared<PoolPinger>(pool);
  out.load = std::make_shared<http::HandlerLoad>();
  // The same load object goes to the server through the hooks and to the caller through the
  // result, so both see the same one. It has to be set before the hooks are moved.
  hooks.HandlerLoad = out.load;
  out.server = std::make_unique<handlers::Server>(std::move(pool), q,
                                                  ApiSettings(cfg, login_broker), std::move(hooks));

  auto auth = std::make_shared<const auth::Authenticator>(
      auth::AuthSettings{cfg.auth.mode, secrets.auth.session_secret, nullptr});
  api::FrontDoorOptions door;
  door.middlewares = {handlers::NoStoreInstallFile(), auth::AuthMiddleware(auth)};
  // Active in every mode: outside "oidc" login answers that no provider is
  // there, logout clears the cookie and "me" names the development principal.
  door.sign_in = auth::SignInHandler(auth::SignInOptions{secrets.auth, auth, nullptr});
  door.console = console::SpaHandler(console::Dist());
  // The front door is given the server by reference. The server sits behind a unique_ptr, so its
  // address stays the same when the parts are returned.
  out.handler = api::FrontDoor(*out.server, std::move(door));
  out.bodies = api::FrontDoorBodyPlan;
  out.admit = api::FrontDoorAdmission(CredentialsOf(auth, secrets));
  // Handler, body plan and admission are wrapped together with the same host. Wrapping only some
  // would let a request to the broker's host be admitted or read by the API's rules and then
  // served by the broker.
  if (login_broker.handler) {
    out.handler =
        broker::BrokerHostDispatch(login_broker.host, login_broker.handler, std::move(out.handler));
    out.bodies = broker::BrokerHostBodyPlan(login_broker.host, std::move(out.bodies));
    out.admit = broker::BrokerHostAdmission(login_broker.host, std::move(out.admit));
  }
  return out;
}

}  // namespace steerd::cmd
