/*
 * Gives a branch its own hosted tenant running the image pushed for it, and reads, lists and
 * archives such tenants. UpsertPreview does its reads and writes in one transaction, creating the
 * tenant with its deployment or repointing the ones already there. The branch, trimmed of
 * surrounding space, is the key by which later pushes and deletions find the tenant; the slug is
 * derived from it. Upserting, deleting and listing all build their answers through View, after any
 * change to the tenant has been made.
 */
#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "core/id.h"
#include "core/quote.h"
#include "core/tenant_kind.h"
#include "core/text.h"
#include "naming/hosts.h"
#include "naming/slug.h"
#include "tenant/internal.h"
#include "tenant/service.h"
#include "tenant/state_move.h"

namespace steerd::tenant {
namespace {

// The release channel and rollout ring of every preview deployment.
constexpr std::string_view kPreviewTrack = "preview";

using internal::InTransaction;

db::CreateTenantParams NewPreviewTenant(const std::string& slug, const std::string& branch,
                                        int64_t now) {
  db::CreateTenantParams p;
  p.ID = NewID();
  p.Slug = slug;
  p.DisplayName = branch;
  p.State = std::string(kStateProvisioning);
  p.HostingKind = std::string(kHostingHosted);
  p.Kind = std::string(kKindPreview);
  p.Branch = branch;
  p.SeedOnBoot = 1;
  p.Ephemeral = 1;
  p.LastPushAt = now;
  p.CreatedAt = now;
  p.UpdatedAt = now;
  return p;
}

// The actual state starts as "unknown" because nothing has been observed yet; the desired state
// already asks for a running deployment.
db::CreateDeploymentParams NewPreviewDeployment(const std::string& tenant_id,
                                                const std::string& image, int64_t now) {
  db::CreateDeploymentParams p;
  p.ID = NewID();
  p.TenantID = tenant_id;
  p.DesiredImage = image;
  p.ReleaseChannel = std::string(kPreviewTrack);
  p.RolloutRing = std::string(kPreviewTrack);
  p.DesiredState = "running";
  p.ActualState = "unknown";
  p.CreatedAt = now;
  p.UpdatedAt = now;
  return p;
}

}  // namespace

// Gathers the tenant's deployment and the container of its active revision. Rows that do not exist
// yet are normal for a new preview and leave their part of the view at its default; any other read
// error fails the call.
Result<PreviewView> Service::View(const Context& ctx, const db::Tenant& tenant) {
  PreviewView view;
  view.Tenant = tenant;
  view.Host = naming::TenantHost(tenant.Slug, tenant.PublicHost, base_host_, apex_slug_);
  auto deployment = q_.deployments.GetDeploymentByTenant(ctx, tenant.ID);
  if (deployment) {
    view.Deployment = std::move(*deployment);
  } else if (!IsNoRows(deployment.error())) {
    return Fail(deployment.error());
  }
  auto workload = q_.workloads.GetWorkloadByTenant(ctx, tenant.ID);
  if (!workload) {
    if (IsNoRows(workload.error())) return view;
    return Fail(workload.error());
  }
  // A workload without an active revision has no container to name.
  if (!workload->ActiveRevisionID) return view;
  auto revision = q_.workloads.GetWorkloadRevision(ctx, *workload->ActiveRevisionID);
  if (revision) {
    view.Container = revision->ContainerName;
  } else if (!IsNoRows(revision.error())) {
    return Fail(revision.error());
  }
  return view;
}

// Serves the first push of a branch and every later one. A known branch gets its deployment
// pointed at the image and its tenant sent back to "provisioning"; an unknown one gets a new
// tenant and deployment.
Result<PreviewView> Service::UpsertPreview(const Context& ctx, const std::string& branch_in,
                                           const std::string& image) {
  const std::string branch(TrimSpace(branch_in));
  if (branch.empty()) return Fail(ErrorKind::kValidation, "branch is required");
  if (TrimSpace(image).empty()) return Fail(ErrorKind::kValidation, "image is required");
  auto slug = naming::SlugFromBranch(branch);
  if (!slug) return Fail(slug.error());

  auto tenant =
      InTransaction(*db_, q_, ctx, [&](db::Queries& tq, dbx::Tx& tx) -> Result<db::Tenant> {
        const int64_t now = NowMillis();
        auto existing = tq.tenants.GetTenantByBranch(ctx, branch);
        if (existing) {
          auto repointed = tq.deployments.UpdateDeploymentDesired(
              ctx,
              db::UpdateDeploymentDesiredParams{existing->ID, image, std::string(kPreviewTrack),
                                                std::string(kPreviewTrack), "running", now});
          if (!repointed) return Wrap(repointed.error(), "repoint preview image");
          // The state read above goes along as the expected one. No row coming back means the
          // tenant has left that state since, which is reported as a concurrent change instead of
          // being overwritten.
          auto pushed = tq.tenants.SetTenantPush(
              ctx, db::SetTenantPushParams{existing->ID, std::string(kStateProvisioning), now, now,
                                           existing->State});
          if (!pushed && IsNoRows(pushed.error())) {
            return Fail(ChangedMeanwhile(*existing, kStateProvisioning));
          }
          return pushed;
        }
        if (!IsNoRows(existing.error())) return Fail(existing.error());

        // The lookup above went by branch, so finding nothing there does not prove the slug
        // derived from it to be free.
        if (auto st = internal::CheckInstanceFree(tx, tq, ctx, *slug); !st) {
          return Fail(st.error());
        }
        auto created = tq.tenants.CreateTenant(ctx, NewPreviewTenant(*slug, branch, now));
        if (!created) {
          // A slug taken all the same shows up as a unique violation and becomes a conflict naming
          // both slug and branch, since the caller only knows the branch.
          if (!IsUniqueViolation(created.error())) return created;
          return Fail(ErrorKind::kConflict, fmt::format("slug {} (from branch {}) already in use",
                                                        Quote(*slug), Quote(branch)));
        }
        auto deployment =
            tq.deployments.CreateDeployment(ctx, NewPreviewDeployment(created->ID, image, now));
        if (!deployment) return Wrap(deployment.error(), "create preview deployment");
        return created;
      });
  if (!tenant) return Fail(tenant.error());
  return View(ctx, *tenant);
}

// Archives the tenant rather than removing its rows, so the view can still be built afterwards.
// The branch is trimmed as in UpsertPreview: " feature/x " finds the tenant stored under
// "feature/x".
Result<PreviewView> Service::DeletePreviewByBranch(const Context& ctx, const std::string& branch) {
  auto tenant = q_.tenants.GetTenantByBranch(ctx, std::string(TrimSpace(branch)));
  if (!tenant) {
    if (IsNoRows(tenant.error())) {
      return Fail(ErrorKind::kNotFound, "preview for branch " + Quote(branch));
    }
    return Fail(tenant.error());
  }
  auto archived = ArchiveHeld(ctx, *tenant, "deletion");
  if (!archived) return Fail(archived.error());
  return View(ctx, *archived);
}

// Every preview, however many tenants were created after it: the tenants
// are read in one statement, so the list is one consistent picture.
Result<std::vector<PreviewView>> Service::ListPreviews(const Context& ctx) {
  auto tenants = q_.tenants.ListTenants(
      ctx, db::ListTenantsParams{std::nullopt, 0, std::numeric_limits<int32_t>::max()});
  if (!tenants) return Fail(tenants.error());
  std::vector<PreviewView> previews;
  for (const auto& t : *tenants) {
    if (ParseTenantKind(t.Kind) != TenantKind::kPreview) continue;
    // One view that cannot be read fails the whole list, so a caller never takes a partial list
    // for a complete one.
    auto view = View(ctx, t);
    if (!view) return Fail(view.error());
    previews.push_back(std::move(*view));
  }
  // Sorted by branch; previews without one count as "" and come first, and equal keys keep the
  // order of the query.
  std::stable_sort(previews.begin(), previews.end(),
                   [](const PreviewView& a, const PreviewView& b) {
                     return a.Tenant.Branch.value_or("") < b.Tenant.Branch.value_or("");
                   });
  return previews;
}

}  // namespace steerd::tenant
