// Branch previews, the preview image catalogue and image pins.

#include "audit/audit.h"
#include "core/text.h"
#include "handlers/answers.h"
#include "handlers/mappers.h"
#include "handlers/server.h"
#include "naming/slug.h"

namespace steerd::handlers {

// Serves the preview and image-pin requests by turning the text a caller gives into an image
// reference, changing the record through a per-call tenant service and auditing the result.
// ImageRef is the shared step: upserts, the catalogue and pins name their images through it, while
// BranchForTag goes the other way, from a tag to a branch. Each change runs first, is audited
// next, and asks for a reconcile pass only if the audited answer succeeded.
std::string Server::ImageRef(std::string_view text) const {
  const std::string_view image = TrimSpace(text);
  const std::string_view repository = TrimSpace(settings_.ImageRepository);
  // Text with none of / @ : is taken as a bare tag and joined to the repository: with example/app,
  // dev becomes example/app:dev, while other/app:dev stays as given. Blank text stays empty, which
  // SetDeploymentImagePin relies on to clear a pin.
  if (!image.empty() && image.find_first_of("/@:") == std::string_view::npos &&
      !repository.empty()) {
    return std::string(repository) + ":" + std::string(image);
  }
  return std::string(image);
}

std::optional<std::string> Server::BranchForTag(const Context& ctx, const std::string& tag) {
  const std::string_view prefix = TrimSpace(settings_.PreviewTagPrefix);
  // Every string starts with an empty prefix, so without the first test each tag would be looked
  // up as a slug.
  if (prefix.empty() || !tag.starts_with(prefix)) return std::nullopt;
  const std::string rest = tag.substr(prefix.size());
  if (rest.empty()) return std::nullopt;
  auto t = Tenants().BySlug(ctx, rest);
  // A failed lookup and an unknown slug both leave the tag without a branch, so one bad lookup
  // does not fail the whole image listing.
  if (!t || !*t) return std::nullopt;
  return (*t)->Branch;
}

Result<api::ListPreviewsResponseObject> Server::ListPreviews(const api::RequestContext& ctx,
                                                             api::ListPreviewsRequestObject) {
  using Resp = api::ListPreviewsResponseObject;
  auto views = Tenants().ListPreviews(ctx.Ctx());
  if (!views) return Resp(FromError(views.error()));
  api::ListPreviews200JSONResponse out;
  out.items = MapAll(*views, MapPreview);
  return Resp(std::move(out));
}

Result<api::UpsertPreviewResponseObject> Server::UpsertPreview(
    const api::RequestContext& ctx, api::UpsertPreviewRequestObject request) {
  using Resp = api::UpsertPreviewResponseObject;
  const api::UpsertPreviewRequest& body = request.body;
  std::string image;
  // A blank image counts as none given and falls through to the derived one: prefix pr- and slug
  // login under example/app give example/app:pr-login.
  if (body.image && !TrimSpace(*body.image).empty()) {
    image = ImageRef(*body.image);
  } else if (!TrimSpace(settings_.ImageRepository).empty()) {
    auto slug = naming::SlugFromBranch(body.branch);
    if (!slug) return Resp(FromError(slug.error()));
    image = ImageRef(settings_.PreviewTagPrefix + *slug);
  } else {
    return Resp(FromError(Error::Of(ErrorKind::kValidation,
                                    "image is required (this control plane has no image "
                                    "repository configured to derive one)")));
  }
  auto view = Tenants().UpsertPreview(ctx.Ctx(), body.branch, image);
  if (!view) return Resp(FromError(view.error()));
  auto answer =
      Audited<Resp>(ctx, Audit(), "preview.upsert", "tenant", view->Tenant.ID, MapPreview(*view));
  if (Succeeded(answer)) KickReconcile();
  return answer;
}

Result<api::DeletePreviewResponseObject> Server::DeletePreview(
    const api::RequestContext& ctx, api::DeletePreviewRequestObject request) {
  using Resp = api::DeletePreviewResponseObject;
  auto view = Tenants().DeletePreviewByBranch(ctx.Ctx(), request.body.branch);
  if (!view) return Resp(FromError(view.error()));
  auto answer =
      Audited<Resp>(ctx, Audit(), "preview.delete", "tenant", view->Tenant.ID, MapPreview(*view));
  if (Succeeded(answer)) KickReconcile();
  return answer;
}

Result<api::ListImagesResponseObject> Server::ListImages(const api::RequestContext& ctx,
                                                         api::ListImagesRequestObject) {
  using Resp = api::ListImagesResponseObject;
  if (!hooks_.ListImageTags || TrimSpace(settings_.ImageRepository).empty()) {
    return Resp(NotConfiguredKey("registry.preview_repository"));
  }
  auto tags = hooks_.ListImageTags(ctx.Ctx());
  if (!tags) return Resp(Internal(tags.error()));
  const std::string_view prefix = TrimSpace(settings_.PreviewTagPrefix);
  api::ListImages200JSONResponse out;
  out.repository = settings_.ImageRepository;
  for (const auto& tag : *tags) {
    api::Image image;
    image.tag = tag;
    image.ref = ImageRef(tag);
    // The prefix is tested before the release names: with the prefix dev, the tag dev is listed as
    // a preview.
    if (!prefix.empty() && tag.starts_with(prefix)) {
      image.kind = "preview";
    } else if (tag == "dev" || tag == "latest" || tag == "stable") {
      image.kind = "release";
    } else {
      image.kind = "other";
    }
    // Independent of the kind: a tag with the prefix is still a preview when no tenant has its
    // slug, only without a branch.
    image.branch = BranchForTag(ctx.Ctx(), tag);
    out.items.push_back(std::move(image));
  }
  return Resp(std::move(out));
}

Result<api::SetDeploymentImagePinResponseObject> Server::SetDeploymentImagePin(
    const api::RequestContext& ctx, api::SetDeploymentImagePinRequestObject request) {
  using Resp = api::SetDeploymentImagePinResponseObject;
  // A missing or blank image gives an empty pin, which clears the stored one and picks the clear
  // action for the audit below.
  const std::string pin = request.body.image ? ImageRef(*request.body.image) : std::string();
  const std::string id = IdText(request.tenant_id);
  auto updated = Tenants().SetImagePin(ctx.Ctx(), id, pin);
  if (!updated) return Resp(FromError(updated.error()));
  const char* action = pin.empty() ? "deployment.image_pin.clear" : "deployment.image_pin.set";
  auto answer = Audited<Resp>(ctx, Audit(), action, "tenant", id, MapDeployment(*updated));
  if (Succeeded(answer)) KickReconcile();
  return answer;
}

}  // namespace steerd::handlers
