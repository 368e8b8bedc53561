// The two operations that throw a tenant's data away: the permanent deletion
// of a tenant with the backup instances booted from it, and the reseed.

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/id.h"
#include "core/quote.h"
#include "core/tenant_state.h"
#include "core/text.h"
#include "handlers/answers.h"
#include "handlers/erasure.h"
#include "handlers/server.h"

namespace steerd::handlers {
namespace {

constexpr std::string_view kTenantTarget = "tenant";

api::ProblemResponse ForbiddenRefusal(std::string detail) {
  return Refusal(403, "forbidden", "Forbidden", std::move(detail));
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

std::string StorageDirOf(std::string_view blob_ref) {
  const bool rooted = blob_ref.starts_with('/');
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= blob_ref.size()) {
    size_t end = blob_ref.find('/', start);
    if (end == std::string_view::npos) end = blob_ref.size();
    std::string_view seg = blob_ref.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(seg);
      }
      continue;
    }
    kept.push_back(seg);
  }
  if (!kept.empty() && kept.back() != "..") kept.pop_back();
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> RefuseReseed(const db::Tenant& t, bool allow_destructive,
                                        std::string_view apex_slug) {
  if (t.Kind == "snapshot") {
    return fmt::format(
        "tenant {} is a temporary instance of a backup; it is read-only and cannot be reseeded",
        Quote(t.Slug));
  }
  if (allow_destructive || t.Kind == "preview") return std::nullopt;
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

Result<std::string> Server::EraseTenant(const Context& ctx, const db::Tenant& t) {
  std::string storage_path;
  if (auto storage = q_.GetStorageByTenant(ctx, t.ID)) {
    storage_path = StorageDirOf(storage->BlobRef);
  } else if (!storage.error().Is(ErrorKind::kNoRows)) {
    return Fail(storage.error());
  }
  // Out of the reconciler's reach first: a pass must never find an active
  // tenant on a dropped database and provision it again, empty, should a
  // later step fail and leave the row behind.
  if (t.State != kStateArchived) {
    auto archived = q_.UpdateTenantState(
        ctx, db::UpdateTenantStateParams{t.ID, std::string(kStateArchived), NowMillis()});
    if (!archived) return Fail(archived.error().Wrap("archive tenant before erasing it"));
  }
  if (!hooks_.StopTenant) return Fail("stopping tenant workloads is not configured");
  if (auto st = hooks_.StopTenant(ctx, t.Slug); !st) return Fail(st.error());
  if (hooks_.DropTenantDB) {
    if (auto st = hooks_.DropTenantDB(ctx, t.ID, t.Slug); !st) return Fail(st.error());
  }
  if (!storage_path.empty()) {
    if (!hooks_.PurgeStorage) return Fail("purging tenant storage is not configured");
    if (auto st = hooks_.PurgeStorage(ctx, t.Slug); !st) return Fail(st.error());
  }
  if (hooks_.RevokeOpenAIKey && t.Kind != "snapshot") {
    if (auto st = hooks_.RevokeOpenAIKey(ctx, t.ID, t.Slug, t.Kind); !st) return Fail(st.error());
  }
  return storage_path;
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
  auto copies = svc.SnapshotsOf(c, found->ID);
  if (!copies) return Resp(Internal(copies.error()));

  // Copies first, oldest first; then the tenant itself. Nothing is rolled
  // back: a repeated request runs every step again on what is left.
  std::string storage_path;
  std::optional<db::Tenant> deleted;
  copies->push_back(*found);
  for (const db::Tenant& t : *copies) {
    auto path = EraseTenant(c, t);
    if (!path) return Resp(Internal(path.error()));
    if (hooks_.ForgetBackups) {
      if (auto st = hooks_.ForgetBackups(c, t.ID); !st) {
        return Resp(Internal(st.error().Wrap("forget backups")));
      }
    }
    auto gone = svc.DeletePermanent(c, t.ID);
    if (!gone) return Resp(FromError(gone.error()));
    storage_path = std::move(*path);
    deleted = std::move(*gone);
  }

  api::DeleteDeploymentResult out;
  out.reconcile_queued = hooks_.Trigger && hooks_.Trigger();
  out.tenant_id = api::ParseUuid(deleted->ID).value_or(request.tenant_id);
  out.slug = deleted->Slug;
  out.storage_path = std::move(storage_path);
  return Audited<Resp>(ctx, audit_, "tenant.deployment.delete", kTenantTarget, deleted->ID,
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
