/*
 * Decides for each operation who may call it and enforces that before the handler runs.
 * AuthMiddleware looks up the access class when it wraps a handler; on each request to a guarded
 * operation it asks the Authenticator for the caller, puts that caller into the context and checks
 * the role if one is named. The Authenticator takes the session from the cookie or the bearer
 * token and applies the origin rule to changes made with a cookie. Refusals travel back as
 * ordinary problem answers, not as errors.
 */
#include "auth/middleware.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "auth/config.h"
#include "auth/cookies.h"
#include "auth/principal.h"
#include "core/ascii.h"
#include "core/role.h"
#include "http/headers.h"

namespace steerd::auth {
namespace {

// Operations that AuthMiddleware leaves unwrapped. Adding a name means raising the array size too,
// and the handler then runs without a principal in its context.
constexpr std::array<std::string_view, 14> kPublicOperations = {
    "GetHealth",
    "GetLive",
    "GetReady",
    "IntakeFeedback",
    "ListSelfBackups",
    "CreateSelfBackup",
    "GetSelfBackupArchive",
    "ReceiveSelfBackup",
    "ReportSelfVersion",
    "ListSelfSnapshotInstances",
    "CreateSelfSnapshotInstance",
    "ResetSelfSnapshotInstance",
    "PromoteSelfSnapshotInstance",
    "DeleteSelfSnapshotInstance",
};

// The least role for each operation listed. An operation in neither table is open to any signed-in
// operator, so a new one that needs a role has to be entered here.
constexpr std::array<std::pair<std::string_view, std::string_view>, 37> kOperationRoles = {{
    {"ListTenantRoutes", kRoleViewer},
    {"AllocateTenantMail", kRoleOperator},
    {"ArchiveTenant", kRoleOperator},
    {"CreateNode", kRoleOperator},
    {"CreateRelease", kRoleOperator},
    {"CreateTenant", kRoleOperator},
    {"DeleteNode", kRoleOperator},
    {"DeletePreview", kRoleOperator},
    {"DeleteTenantDeployment", kRoleOperator},
    {"DrainNode", kRoleOperator},
    {"GetBackupOverview", kRoleOperator},
    {"GetDeploymentLogs", kRoleOperator},
    {"GetNode", kRoleOperator},
    {"GetNodeAccessKey", kRoleOperator},
    {"GetReconcilePass", kRoleOperator},
    {"GetTenantInstall", kRoleOperator},
    {"ListAudit", kRoleOperator},
    {"ListDeployments", kRoleOperator},
    {"ListNodes", kRoleOperator},
    {"ListReleases", kRoleOperator},
    {"ListTenantBackups", kRoleOperator},
    {"ListTenantRestoreDrills", kRoleOperator},
    {"OffboardNode", kRoleOperator},
    {"ProbeNode", kRoleOperator},
    {"ReactivateTenant", kRoleOperator},
    {"ReseedTenant", kRoleOperator},
    {"RestartDeployment", kRoleOperator},
    {"RunTenantSql", kRoleOperator},
    {"SetDeploymentImagePin", kRoleOperator},
    {"SetNodeJumpHost", kRoleOperator},
    {"StartTenantBackup", kRoleOperator},
    {"StartTenantRestoreDrill", kRoleOperator},
    {"SuspendTenant", kRoleOperator},
    {"TriggerReconcile", kRoleOperator},
    {"UpdateTenant", kRoleOperator},
    {"UpdateTenantMail", kRoleOperator},
    {"UpsertPreview", kRoleOperator},
}};

bool IsUnsafeMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

// The public table is searched first, so a name in both tables would be public. Matching is exact,
// including letter case.
OperationAccess AccessOf(std::string_view operation) {
  if (std::find(kPublicOperations.begin(), kPublicOperations.end(), operation) !=
      kPublicOperations.end()) {
    return {AccessClass::kPublic, {}};
  }
  for (const auto& [name, role] : kOperationRoles) {
    if (name == operation) return {AccessClass::kRole, role};
  }
  return {AccessClass::kAnyPrincipal, {}};
}

std::string BearerToken(const http::Request& r) {
  std::string_view h = r.headers.Get("Authorization");
  // "Bearer " is 7 characters long, so a header of that length or less carries no token. "bearer
  // abc" gives "abc".
  if (h.size() <= 7 || !http::EqualFold(h.substr(0, 7), "Bearer ")) return {};
  return std::string(TrimBlanks(h.substr(7)));
}

bool SameOrigin(const http::Request& r) {
  // An Origin header settles the answer alone; Sec-Fetch-Site is read only when there is none.
  if (r.headers.Has("Origin")) {
    std::string_view origin = TrimBlanks(r.headers.Get("Origin"));
    size_t scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) return false;  // "null" and the like
    // Skipping the three characters of "://" leaves host and port, which must equal Host as a
    // whole: "console:8443" does not match "console".
    std::string_view authority = origin.substr(scheme_end + 3);
    std::string_view host = TrimBlanks(r.headers.Get("Host"));
    // An origin has no path, so a slash in the rest means the header is not a plain origin and the
    // answer is no.
    return !authority.empty() && authority.find('/') == std::string_view::npos &&
           http::EqualFold(authority, host);
  }
  return http::EqualFold(TrimBlanks(r.headers.Get("Sec-Fetch-Site")), "same-origin");
}

Authenticator::Authenticator(AuthSettings settings) : settings_(std::move(settings)) {}

bool Authenticator::Enforced() const { return settings_.mode == kAuthModeOidc; }

int64_t Authenticator::NowUnix() const {
  // The injected clock replaces the system clock for each expiry check made through this class.
  if (settings_.now_unix) return settings_.now_unix();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Tries the cookie first and the bearer token second, both against the same reading of the clock.
// A cookie that is stale or does not verify is passed over, so it does not block a good token. The
// from_cookie flag tells Authenticate whether the origin rule applies.
std::optional<Authenticator::Found> Authenticator::SessionFromRequest(
    const http::Request& r) const {
  int64_t now = NowUnix();
  if (auto cookie = RequestCookie(r, kSessionCookie); cookie && !cookie->empty()) {
    if (auto s = VerifySession(*cookie, settings_.session_secret, now)) {
      return Found{std::move(*s), true};
    }
  }
  std::string token = BearerToken(r);
  if (!token.empty()) {
    if (auto s = VerifySession(token, settings_.session_secret, now)) {
      return Found{std::move(*s), false};
    }
  }
  return std::nullopt;
}

// Outside mode "oidc" this answers before looking at the request. With a session, a refusal for
// cross-origin use is final: when the cookie verified, a bearer token on the same request is not
// tried instead.
Authenticator::Outcome Authenticator::Authenticate(const http::Request& r) const {
  if (!Enforced()) return {"dev", std::string(kRoleAdmin), std::nullopt};
  auto found = SessionFromRequest(r);
  if (!found) return {{}, {}, UnauthorizedProblem()};
  // A cookie rides along on requests other sites make the browser send; for
  // changes it only counts when the page asking is one of ours.
  if (found->from_cookie && IsUnsafeMethod(r.method) && !SameOrigin(r)) {
    return {{}, {}, CrossOriginProblem()};
  }
  return {found->session.username, found->session.role, std::nullopt};
}

api::ProblemResponse UnauthorizedProblem() {
  return api::ProblemAnswer(401, "unauthorized", "Unauthorized",
                            "operator session required: sign in, or run `vyrctl login`");
}

api::ProblemResponse CrossOriginProblem() {
  return api::ProblemAnswer(
      403, "forbidden", "Forbidden",
      "cross-origin request refused: session cookies only count from this site");
}

api::StrictMiddlewareFunc AuthMiddleware(std::shared_ptr<const Authenticator> auth) {
  // This outer function runs when a handler is wrapped, so the table lookup is not repeated per
  // request. The inner one holds the authenticator by shared pointer and keeps it alive as long as
  // the handler.
  return [auth](api::StrictHandlerFunc next, std::string_view operation) -> api::StrictHandlerFunc {
    OperationAccess access = AccessOf(operation);
    if (access.access == AccessClass::kPublic) return next;
    return [auth, access, next = std::move(next)](const api::RequestContext& ctx,
                                                  http::ResponseWriter& w, http::Request& r,
                                                  std::any request) -> Result<std::any> {
      auto outcome = auth->Authenticate(r);
      // The refusal is returned as a successful result holding a problem response; next is not
      // called.
      if (outcome.refusal) return std::any(std::move(*outcome.refusal));
      // The principal has to be in the context before RequireRole, which reads it from there, and
      // the handler receives this same context.
      api::RequestContext with = WithPrincipal(ctx, std::move(outcome.actor), Role(outcome.role));
      if (access.access == AccessClass::kRole) {
        if (auto denied = RequireRole(with, access.role)) return std::any(std::move(*denied));
      }
      return next(with, w, r, std::move(request));
    };
  };
}

}  // namespace steerd::auth
