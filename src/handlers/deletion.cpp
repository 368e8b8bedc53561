// The two operations that throw a tenant's data away: the permanent deletion
// of a tenant with the backup instances booted from it, and the reseed.

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <vector>

#include "backup/restic.h"
#include "core/id.h"
#include "core/quote.h"
#include "core/tenant_kind.h"
#include "core/tenant_state.h"
#include "core/text.h"
#include "handlers/answers.h"
#include "handlers/backup_refusals.h"
#include "handlers/erasure.h"
#include "handlers/server.h"
#include "tenant/lifecycle.h"

namespace steerd::handlers {
namespace {

constexpr std::string_view kTenantTarget = "tenant";

api::ProblemResponse ForbiddenRefusal(std::string detail) {
  return Refusal(403, "forbidden", "Forbidden", std::move(detail));
}

// 503 "lock_lost" with Retry-After: the deletion's sessions with the control
// database kept ending under it, which a later repeat is not bound to meet.
api::ProblemResponse LockLostRefusal(std::string_view what) {
  auto refusal = Refusal(
      503, "lock_lost", "Service unavailable",
      fmt::format("{}; what it erased stays erased: repeat the deletion to finish it", what));
  refusal.problem.retry_after = api::kOverloadRetryAfter;
  return refusal;
}

// Refuses a request whose confirmation does not repeat the tenant's slug, so
// a request aimed at the wrong id erases nothing.
std::optional<api::ProblemResponse> ConfirmSlug(std::string_view confirm, const db::Tenant& t) {
  const std::string_view given = TrimSpace(confirm);
  if (given == t.Slug) return std::nullopt;
  return ValidationRefusal(fmt::format("confirmSlug {} does not name tenant {}, whose slug is {}",
                                       Quote(given), t.ID, Quote(t.Slug)));
}

}  // namespace

std::optional<std::string> RefuseReseed(const db::Tenant& t, bool allow_destructive,
                                        std::string_view apex_slug) {
  const auto kind = ParseTenantKind(t.Kind);
  if (kind == TenantKind::kSnapshot) {
    return fmt::format(
        "tenant {} is a temporary instance of a backup; it is read-only and cannot be reseeded",
        Quote(t.Slug));
  }
  if (allow_destructive || kind == TenantKind::kPreview) return std::nullopt;
  if (!apex_slug.empty() && apex_slug == t.Slug) {
    return fmt::format(
        "reseeding the apex tenant {} needs a control plane running with "
        "deployment.allow_destructive",
        Quote(t.Slug));
  }
  return fmt::format(
      "tenant {} is neither a branch preview nor this deployment's apex tenant; reseed refuses to "
      "erase a real tenant's data",
      Quote(t.Slug));
}

tenant::Lifecycle Server::Lifecycle() const {
  return tenant::Lifecycle(Tenants(), tenant::Erasers{.stop = hooks_.StopTenant,
                                                      .drop_database = hooks_.DropTenantDB,
                                                      .purge_storage = hooks_.PurgeStorage,
                                                      .revoke_key = hooks_.RevokeOpenAIKey,
                                                      .forget_backups = hooks_.ForgetBackups});
}

Result<api::DeleteTenantDeploymentResponseObject> Server::DeleteTenantDeployment(
    const api::RequestContext& ctx, api::DeleteTenantDeploymentRequestObject request) {
  using Resp = api::DeleteTenantDeploymentResponseObject;
  if (!settings_.AllowDestructive) {
    return Resp(
        ForbiddenRefusal("permanent deployment deletion needs a control plane running with "
                         "deployment.allow_destructive"));
  }
  const Context& c = ctx.Ctx();
  auto svc = Tenants();
  auto found = svc.Get(c, IdText(request.tenant_id));
  if (!found) return Resp(FromError(found.error()));
  if (auto refused = ConfirmSlug(request.params.confirm_slug, *found)) return Resp(*refused);
  // Copies first, oldest first; then the tenant itself. Nothing is rolled
  // back: a repeated request runs every step again on what is left.
  auto erased = Lifecycle().EraseWithCopies(c, *found);
  if (!erased) {
    const tenant::EraseFailure& failed = erased.error();
    // What was erased before the backups stays erased; the repeat that
    // finishes the deletion finds it so.
    constexpr std::string_view kKept =
        "the deletion stopped before forgetting the backups, which it kept with the rows; "
        "repeat it to finish";
    if (failed.error.IsSentinel(backup::ErrRepositoryBusy())) {
      return Resp(RepositoryBusyRefusal(kKept));
    }
    if (failed.error.IsSentinel(backup::ErrRepositoryUnreadable())) {
      return Resp(RepositoryUnreadableRefusal(failed.error, kKept));
    }
    if (failed.lost) return Resp(LockLostRefusal(failed.error.Message()));
    return Resp(failed.rows || failed.held ? FromError(failed.error) : Internal(failed.error));
  }
  const db::Tenant& deleted = erased->tenant;

  api::DeleteDeploymentResult out;
  out.reconcile_queued = hooks_.Trigger && hooks_.Trigger();
  out.tenant_id = api::ParseUuid(deleted.ID).value_or(request.tenant_id);
  out.slug = deleted.Slug;
  out.storage_path = erased->storage_path;
  return Audited<Resp>(ctx, audit_, "tenant.deployment.delete", kTenantTarget, deleted.ID,
                       std::move(out));
}

Result<api::ReseedTenantResponseObject> Server::ReseedTenant(
    const api::RequestContext& ctx, api::ReseedTenantRequestObject request) {
  using Resp = api::ReseedTenantResponseObject;
  auto svc = Tenants();
  auto found = svc.Get(ctx.Ctx(), IdText(request.tenant_id));
  if (!found) return Resp(FromError(found.error()));
  if (auto refused = ConfirmSlug(request.params.confirm_slug, *found)) return Resp(*refused);
  if (auto refused = RefuseReseed(*found, settings_.AllowDestructive, settings_.ApexTenantSlug)) {
    return Resp(ForbiddenRefusal(std::move(*refused)));
  }
  auto reseeded = svc.RequestReseed(ctx.Ctx(), found->ID);
  if (!reseeded) return Resp(FromError(reseeded.error()));

  api::ReseedResult out;
  out.reconcile_queued = hooks_.Trigger && hooks_.Trigger();
  out.tenant_id = api::ParseUuid(reseeded->ID).value_or(request.tenant_id);
  out.slug = reseeded->Slug;
  out.kind = reseeded->Kind;
  out.state = reseeded->State;
  return Audited<Resp>(ctx, audit_, "tenant.reseed", kTenantTarget, reseeded->ID, std::move(out));
}

}  // namespace steerd::handlers
