// A tenant's mail address, kept by hand, and the release register.

#include "audit/audit.h"
#include "core/id.h"
#include "core/text.h"
#include "handlers/answers.h"
#include "handlers/mappers.h"
#include "handlers/server.h"
#include "handlers/validate.h"

namespace steerd::handlers {

Result<api::AllocateTenantMailResponseObject> Server::AllocateTenantMail(
    const api::RequestContext& ctx, api::AllocateTenantMailRequestObject request) {
  using Resp = api::AllocateTenantMailResponseObject;
  const std::string id = IdText(request.tenant_id);
  auto tenant = Q().GetTenant(ctx.Ctx(), id);
  if (!tenant) {
    if (tenant.error().Is(ErrorKind::kNoRows)) return Resp(NotFoundRefusal("tenant not found"));
    return Resp(Internal(tenant.error()));
  }
  auto existing = Q().GetTenantMailByTenant(ctx.Ctx(), id);
  if (existing) return Resp(ConflictRefusal("mail already allocated"));
  if (!existing.error().Is(ErrorKind::kNoRows)) return Resp(Internal(existing.error()));

  const int64_t now = NowMillis();
  db::CreateTenantMailParams p;
  p.ID = NewID();
  p.TenantID = id;
  p.Address = tenant->Slug + "@" + settings_.MailDomain;
  p.ForwardTo = request.body.forward_to;
  p.IngestEnabled = request.body.ingest_enabled.value_or(false) ? 1 : 0;
  p.Status = "active";
  p.CreatedAt = now;
  p.UpdatedAt = now;
  auto created = Q().CreateTenantMail(ctx.Ctx(), p);
  if (!created) return Resp(FromError(created.error()));
  return Audited<Resp>(ctx, Audit(), "mail.allocate", "tenant", id, MapMail(*created));
}

Result<api::GetTenantMailResponseObject> Server::GetTenantMail(
    const api::RequestContext& ctx, api::GetTenantMailRequestObject request) {
  using Resp = api::GetTenantMailResponseObject;
  auto row = Q().GetTenantMailByTenant(ctx.Ctx(), IdText(request.tenant_id));
  if (!row) {
    if (row.error().Is(ErrorKind::kNoRows)) return Resp(NotFoundRefusal("mail not allocated"));
    return Resp(Internal(row.error()));
  }
  api::GetTenantMail200JSONResponse out;
  static_cast<api::Mail&>(out) = MapMail(*row);
  return Resp(std::move(out));
}

Result<api::UpdateTenantMailResponseObject> Server::UpdateTenantMail(
    const api::RequestContext& ctx, api::UpdateTenantMailRequestObject request) {
  using Resp = api::UpdateTenantMailResponseObject;
  const std::string id = IdText(request.tenant_id);
  auto row = Q().GetTenantMailByTenant(ctx.Ctx(), id);
  if (!row) {
    if (row.error().Is(ErrorKind::kNoRows)) return Resp(NotFoundRefusal("mail not allocated"));
    return Resp(Internal(row.error()));
  }
  const api::UpdateMailRequest& body = request.body;
  db::UpdateTenantMailParams p;
  p.TenantID = id;
  // A null forward address keeps the stored one: there is no way back to none.
  p.ForwardTo = body.forward_to ? body.forward_to : row->ForwardTo;
  p.IngestEnabled = body.ingest_enabled ? (*body.ingest_enabled ? 1 : 0) : row->IngestEnabled;
  p.Status = body.status && !body.status->empty() ? *body.status : row->Status;
  p.UpdatedAt = NowMillis();
  auto updated = Q().UpdateTenantMail(ctx.Ctx(), p);
  if (!updated) return Resp(FromError(updated.error()));
  return Audited<Resp>(ctx, Audit(), "mail.update", "tenant", id, MapMail(*updated));
}

Result<api::ListReleasesResponseObject> Server::ListReleases(
    const api::RequestContext& ctx, api::ListReleasesRequestObject request) {
  using Resp = api::ListReleasesResponseObject;
  const Page page = Paginate(request.params.limit, request.params.offset);
  auto rows = Q().ListReleases(ctx.Ctx(), db::ListReleasesParams{page.limit, page.offset});
  if (!rows) return Resp(Internal(rows.error()));
  api::ListReleases200JSONResponse out;
  out.items = MapAll(*rows, MapRelease);
  return Resp(std::move(out));
}

Result<api::CreateReleaseResponseObject> Server::CreateRelease(
    const api::RequestContext& ctx, api::CreateReleaseRequestObject request) {
  using Resp = api::CreateReleaseResponseObject;
  const std::string image_ref(TrimSpace(request.body.image_ref));
  const std::string channel(TrimSpace(request.body.channel));
  if (image_ref.empty()) return Resp(ValidationRefusal("imageRef is required"));
  if (channel.empty()) return Resp(ValidationRefusal("channel is required"));
  db::CreateReleaseParams p;
  p.ID = NewID();
  p.ImageRef = image_ref;
  p.Channel = channel;
  p.State = "draft";
  p.CreatedAt = NowMillis();
  auto created = Q().CreateRelease(ctx.Ctx(), p);
  if (!created) return Resp(Internal(created.error()));
  return Audited<Resp>(ctx, Audit(), "release.create", "release", created->ID,
                       MapRelease(*created));
}

}  // namespace steerd::handlers
