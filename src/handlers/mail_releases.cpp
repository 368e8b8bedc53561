// A tenant's mail address, kept by hand, and the release register.

#include "artifacts/releases.h"
#include "audit/audit.h"
#include "core/id.h"
#include "core/text.h"
#include "handlers/answers.h"
#include "handlers/mappers.h"
#include "handlers/server.h"
#include "handlers/validate.h"

namespace steerd::handlers {

namespace {

// The refusals as the mail operations have always worded them.
api::ProblemResponse MailFailure(const Error& err, std::string_view missing) {
  // What is missing depends on the operation: the tenant when allocating, the mail row when
  // reading or updating. The caller therefore supplies the text.
  if (err.Is(ErrorKind::kNotFound)) return NotFoundRefusal(std::string(missing));
  if (err.Is(ErrorKind::kConflict)) return ConflictRefusal("mail already allocated");
  return FromError(err);
}

}  // namespace

Result<api::AllocateTenantMailResponseObject> Server::AllocateTenantMail(
    const api::RequestContext& ctx, api::AllocateTenantMailRequestObject request) {
  using Resp = api::AllocateTenantMailResponseObject;
  const std::string id = IdText(request.tenant_id);
  // Ingestion is off unless the request turns it on. A repeated allocation has no check here: it
  // shows up as the conflict that MailFailure words.
  auto created = Tenants().AllocateMail(
      ctx.Ctx(), id,
      tenant::MailInput{request.body.forward_to, request.body.ingest_enabled.value_or(false)});
  if (!created) return Resp(MailFailure(created.error(), "tenant not found"));
  // The entry is filed under the tenant's id, not the mail row's, so allocation and update appear
  // against the same target.
  return Audited<Resp>(ctx, Audit(), "mail.allocate", "tenant", id, MapMail(*created));
}

Result<api::GetTenantMailResponseObject> Server::GetTenantMail(
    const api::RequestContext& ctx, api::GetTenantMailRequestObject request) {
  using Resp = api::GetTenantMailResponseObject;
  auto row = Tenants().Mail(ctx.Ctx(), IdText(request.tenant_id));
  if (!row) return Resp(MailFailure(row.error(), "mail not allocated"));
  api::GetTenantMail200JSONResponse out;
  // The answer type is itself a Mail, so assigning through the base fills the whole record in one
  // step.
  static_cast<api::Mail&>(out) = MapMail(*row);
  return Resp(std::move(out));
}

Result<api::UpdateTenantMailResponseObject> Server::UpdateTenantMail(
    const api::RequestContext& ctx, api::UpdateTenantMailRequestObject request) {
  using Resp = api::UpdateTenantMailResponseObject;
  const std::string id = IdText(request.tenant_id);
  const api::UpdateMailRequest& body = request.body;
  // The fields are handed on as they came, with no default filled in: replacing an absent ingest
  // flag by false, as allocation does, would turn an update of the forwarding address into one
  // that also switches ingestion off.
  auto updated = Tenants().UpdateMail(
      ctx.Ctx(), id, tenant::MailUpdate{body.forward_to, body.ingest_enabled, body.status});
  if (!updated) return Resp(MailFailure(updated.error(), "mail not allocated"));
  return Audited<Resp>(ctx, Audit(), "mail.update", "tenant", id, MapMail(*updated));
}

Result<api::ListReleasesResponseObject> Server::ListReleases(
    const api::RequestContext& ctx, api::ListReleasesRequestObject request) {
  using Resp = api::ListReleasesResponseObject;
  // Limit and offset go through Paginate, and the query uses its result, not the raw request
  // values.
  const Page page = Paginate(request.params.limit, request.params.offset);
  auto rows = artifacts::Releases(Q()).List(ctx.Ctx(), page.limit, page.offset);
  if (!rows) return Resp(Internal(rows.error()));
  api::ListReleases200JSONResponse out;
  out.items = MapAll(*rows, MapRelease);
  return Resp(std::move(out));
}

Result<api::CreateReleaseResponseObject> Server::CreateRelease(
    const api::RequestContext& ctx, api::CreateReleaseRequestObject request) {
  using Resp = api::CreateReleaseResponseObject;
  // Trimming comes before the checks, so a value of blanks counts as missing and " stable " is
  // passed on as "stable".
  const std::string image_ref(TrimSpace(request.body.image_ref));
  const std::string channel(TrimSpace(request.body.channel));
  // The image is tested first: a request that lacks both values hears only about imageRef.
  if (image_ref.empty()) return Resp(ValidationRefusal("imageRef is required"));
  if (channel.empty()) return Resp(ValidationRefusal("channel is required"));
  auto created = artifacts::Releases(Q()).CreateDraft(ctx.Ctx(), image_ref, channel);
  if (!created) return Resp(Internal(created.error()));
  // The id exists only once the draft has been created, so the audit entry has to follow the
  // insert.
  return Audited<Resp>(ctx, Audit(), "release.create", "release", created->ID,
                       MapRelease(*created));
}

}  // namespace steerd::handlers
