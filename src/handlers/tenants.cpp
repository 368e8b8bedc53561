// The operations on the tenant record, the apex tenant and the default
// broker sign-in settings of a new tenant.

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "core/id.h"
#include "core/quote.h"
#include "core/tenant_state.h"
#include "core/text.h"
#include "handlers/answers.h"
#include "handlers/mappers.h"
#include "handlers/server.h"
#include "handlers/validate.h"
#include "naming/slug.h"

namespace steerd::handlers {
namespace {

// Answers the API's tenant operations and makes sure of the apex tenant at start-up. A handler
// asks the tenant service, turns its error into an answer, and maps the record it got to the API's
// shape. Operations that change a tenant write an audit row after the change, naming the target
// type below. Where the change also needs default sign-in settings or a reconcile, those follow
// the audit row in that order, so a failed step keeps the later ones from running.
constexpr std::string_view kTenantTarget = "tenant";

}  // namespace

// Each hook holds its own share of the reconciler, which so lives as long as the hooks do. The
// pointer must not be null, since the hooks call through it unchecked. The server takes its hooks
// by value, so this has to run before the Server is built.
void UseReconciler(Hooks& hooks, std::shared_ptr<reconcile::Reconciler> reconciler) {
  hooks.Trigger = [reconciler] { return reconciler->Trigger(); };
  hooks.TriggerPass = [reconciler] { return reconciler->TriggerPass(); };
  hooks.ReconcilePass = [reconciler](const Context& ctx, int64_t id) {
    return reconciler->Pass(ctx, id);
  };
}

// audit_ and feedback_ are built from the members q_ and hooks_, not from the parameters, which
// have been moved from by then. Members are initialised in the order the class declares them, so
// q_ and hooks_ must stay declared ahead of both.
Server::Server(std::shared_ptr<dbx::Pool> db, db::Queries q, Settings settings, Hooks hooks)
    : db_(std::move(db)),
      q_(std::move(q)),
      audit_(q_.audit),
      settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      feedback_(std::make_unique<feedback::Intake>(
          q_.tenants, q_.deployments, hooks_.FeedbackSecret, hooks_.FeedbackCreator)) {}

// Does nothing when no Trigger hook is set. The trigger's result is dropped on purpose of the
// signature: a caller's change stands whether or not the kick took.
void Server::KickReconcile() const {
  if (hooks_.Trigger) (void)hooks_.Trigger();
}

// Succeeds without storing anything when the broker is off or no default providers are set.
// Otherwise the provider list is handed to the tenant service as JSON text.
Status Server::EnsureDefaultBrokerAuth(const Context& ctx, const std::string& tenant_id,
                                       const std::string& email) {
  if (!settings_.BrokerEnabled || settings_.DefaultBrokerProviders.empty()) return {};
  return Tenants().EnsureDefaultBrokerAuth(
      ctx, tenant_id, nlohmann::json(settings_.DefaultBrokerProviders).dump(), email);
}

// Can be repeated: when the apex tenant needs no change it returns before the audit row and the
// kick. A slug that is empty after trimming means no apex tenant is wanted and counts as success.
Status Server::EnsureApexTenant(const Context& ctx, std::string_view slug_in,
                                std::string_view admin_email) {
  const std::string slug(TrimSpace(slug_in));
  if (slug.empty()) return {};
  if (!naming::ValidSlug(slug))
    return Fail(fmt::format("apex tenant slug {} is invalid", Quote(slug)));
  std::string email;
  // Settled before the tenant is touched, so with the broker on a bad address fails with nothing
  // created. With the broker off the address may stay empty, because EnsureDefaultBrokerAuth
  // returns before using it.
  if (auto normalized = NormalizeEmail(admin_email)) {
    email = std::move(*normalized);
  } else if (settings_.BrokerEnabled) {
    return Fail(fmt::format("apex tenant {} needs deployment.apex_admin_email", Quote(slug)));
  }
  // Work of start-up: the audit rows name "system".
  const api::RequestContext rctx(ctx);
  auto ensured = Lifecycle().EnsureApex(ctx, slug);
  if (!ensured) return Fail(ensured.error());
  using Change = tenant::ApexOutcome::Change;
  if (ensured->change == Change::kNone) return {};
  const db::Tenant& t = ensured->tenant;
  const bool created = ensured->change == Change::kCreated;
  // Past the kNone check, a change other than kCreated is recorded as a retry.
  if (auto st = audit::WriteAudit(rctx, audit_, created ? "tenant.create" : "tenant.retry",
                                  kTenantTarget, t.ID, audit::AuditPayload(MapTenant(t)));
      !st) {
    return st;
  }
  // A retried tenant does not get the defaults applied again.
  if (created) {
    if (auto st = EnsureDefaultBrokerAuth(ctx, t.ID, email); !st) return st;
  }
  KickReconcile();
  return {};
}

Result<api::ListTenantsResponseObject> Server::ListTenants(const api::RequestContext& ctx,
                                                           api::ListTenantsRequestObject request) {
  using Resp = api::ListTenantsResponseObject;
  // Values out of range are adjusted, not refused: a limit of 900 becomes 500, a limit of 0
  // becomes 50 and an offset of -5 becomes 0.
  const Page page = Paginate(request.params.limit, request.params.offset);
  auto found = Tenants().List(ctx.Ctx(), request.params.state, page.limit, page.offset);
  if (!found) return Resp(FromError(found.error()));
  api::ListTenants200JSONResponse out;
  out.items = MapAll(found->Tenants, MapTenant);
  out.total = found->Total;
  return Resp(std::move(out));
}

// The slug and address checks all come before Create, so a refused request leaves no tenant record
// behind.
Result<api::CreateTenantResponseObject> Server::CreateTenant(
    const api::RequestContext& ctx, api::CreateTenantRequestObject request) {
  using Resp = api::CreateTenantResponseObject;
  const api::CreateTenantRequest& body = request.body;
  // The refusal's text is the verdict: an empty one means the slug is accepted.
  if (auto why = naming::TenantSlugRefusal(body.slug, settings_.ApexTenantSlug); !why.empty()) {
    return Resp(ValidationRefusal(std::string(why)));
  }
  if (SlugTakesPlatformHost(body.slug, settings_.BaseHost, settings_.PlatformHostNames)) {
    return Resp(ValidationRefusal("slug is a reserved platform hostname"));
  }
  auto email = NormalizeEmail(body.signup_admin_email);
  if (!email) return Resp(ValidationRefusal("signupAdminEmail must be a bare email address"));

  auto created = Tenants().Create(
      ctx.Ctx(), tenant::CreateInput{body.slug, body.display_name, body.hosting_kind.value_or("")});
  if (!created) return Resp(FromError(created.error()));
  auto answer =
      Audited<Resp>(ctx, audit_, "tenant.create", kTenantTarget, created->ID, MapTenant(*created));
  // Without a successful answer, neither the sign-in settings nor the kick follow.
  if (!Succeeded(answer)) return answer;
  if (auto st = EnsureDefaultBrokerAuth(ctx.Ctx(), created->ID, *email); !st) {
    return Resp(FromError(st.error()));
  }
  // Kicked last, so a pass it starts finds the sign-in settings already stored.
  KickReconcile();
  return answer;
}

Result<api::GetTenantResponseObject> Server::GetTenant(const api::RequestContext& ctx,
                                                       api::GetTenantRequestObject request) {
  using Resp = api::GetTenantResponseObject;
  auto found = Tenants().Get(ctx.Ctx(), IdText(request.tenant_id));
  if (!found) return Resp(FromError(found.error()));
  api::GetTenant200JSONResponse out;
  // The 200 answer derives from api::Tenant; assigning through the base fills in the mapped
  // fields.
  static_cast<api::Tenant&>(out) = MapTenant(*found);
  return Resp(std::move(out));
}

Result<api::UpdateTenantResponseObject> Server::UpdateTenant(
    const api::RequestContext& ctx, api::UpdateTenantRequestObject request) {
  using Resp = api::UpdateTenantResponseObject;
  auto updated =
      Tenants().Update(ctx.Ctx(), IdText(request.tenant_id),
                       tenant::UpdateInput{request.body.display_name, request.body.hosting_kind});
  if (!updated) return Resp(FromError(updated.error()));
  // The audit row and the answer both take the record as the service returned it, not the fields
  // of the request.
  return Audited<Resp>(ctx, audit_, "tenant.update", kTenantTarget, updated->ID,
                       MapTenant(*updated));
}

// The shared path of suspend, reactivate and archive, which differ in target state, audit action
// and answer type. Whether a move is allowed is left to the tenant service, whose error becomes
// the answer. As a template defined in a source file, it can be used from another one only with an
// explicit instantiation here.
template <typename Resp>
Result<Resp> Server::Transition(const api::RequestContext& ctx, const api::Uuid& id,
                                std::string_view target, std::string_view action) {
  auto moved = Tenants().Transition(ctx.Ctx(), IdText(id), TenantState(target));
  if (!moved) return Resp(FromError(moved.error()));
  return Audited<Resp>(ctx, audit_, action, kTenantTarget, moved->ID, MapTenant(*moved));
}

Result<api::SuspendTenantResponseObject> Server::SuspendTenant(
    const api::RequestContext& ctx, api::SuspendTenantRequestObject request) {
  return Transition<api::SuspendTenantResponseObject>(ctx, request.tenant_id, kStateSuspended,
                                                      "tenant.suspend");
}

Result<api::ReactivateTenantResponseObject> Server::ReactivateTenant(
    const api::RequestContext& ctx, api::ReactivateTenantRequestObject request) {
  return Transition<api::ReactivateTenantResponseObject>(ctx, request.tenant_id, kStateActive,
                                                         "tenant.reactivate");
}

Result<api::ArchiveTenantResponseObject> Server::ArchiveTenant(
    const api::RequestContext& ctx, api::ArchiveTenantRequestObject request) {
  return Transition<api::ArchiveTenantResponseObject>(ctx, request.tenant_id, kStateArchived,
                                                      "tenant.archive");
}

// Changes state although it is a get: a successful call stores the public key of the installer
// file it renders, writes an audit row and kicks the reconciler.
Result<api::GetTenantInstallResponseObject> Server::GetTenantInstall(
    const api::RequestContext& ctx, api::GetTenantInstallRequestObject request) {
  using Resp = api::GetTenantInstallResponseObject;
  if (!hooks_.SelfHost) return Resp(Internal(Error("self-host installer is not configured")));
  auto svc = Tenants();
  auto found = svc.Get(ctx.Ctx(), IdText(request.tenant_id));
  if (!found) return Resp(FromError(found.error()));
  auto rendered = hooks_.SelfHost->Render(ctx.Ctx(), *found);
  if (!rendered) return Resp(FromError(rendered.error()));
  // The key is stored before the file is handed out, so a caller does not receive a file whose key
  // failed to be recorded.
  auto keyed = svc.SetWgPublicKey(ctx.Ctx(), found->ID, rendered->public_key);
  if (!keyed) return Resp(FromError(keyed.error()));
  // Written directly because the answer is plain text, not the tenant; the payload is the record
  // after the key was set.
  if (auto st = audit::WriteAudit(ctx, audit_, "tenant.install", kTenantTarget, keyed->ID,
                                  audit::AuditPayload(MapTenant(*keyed)));
      !st) {
    return Resp(Internal(st.error()));
  }
  KickReconcile();
  return Resp(api::GetTenantInstall200TextResponse{std::move(rendered->ini)});
}

Result<api::GetTenantDeploymentResponseObject> Server::GetTenantDeployment(
    const api::RequestContext& ctx, api::GetTenantDeploymentRequestObject request) {
  using Resp = api::GetTenantDeploymentResponseObject;
  auto found = Tenants().Deployment(ctx.Ctx(), IdText(request.tenant_id));
  if (!found) return Resp(FromError(found.error()));
  api::GetTenantDeployment200JSONResponse out;
  static_cast<api::Deployment&>(out) = MapDeployment(*found);
  return Resp(std::move(out));
}

Result<api::ListTenantRoutesResponseObject> Server::ListTenantRoutes(
    const api::RequestContext& ctx, api::ListTenantRoutesRequestObject request) {
  using Resp = api::ListTenantRoutesResponseObject;
  auto routes = Tenants().Routes(ctx.Ctx(), IdText(request.tenant_id));
  if (!routes) return Resp(Internal(routes.error()));
  api::ListTenantRoutes200JSONResponse out;
  // An empty route list is answered as a 200 with no items.
  out.items = MapAll(*routes, MapRoute);
  return Resp(std::move(out));
}

Result<api::ListAuditResponseObject> Server::ListAudit(const api::RequestContext& ctx,
                                                       api::ListAuditRequestObject request) {
  // The audit module builds the whole answer, paging included, from the request as it came.
  return audit::ListAuditAnswer(ctx, audit_, request);
}

}  // namespace steerd::handlers
