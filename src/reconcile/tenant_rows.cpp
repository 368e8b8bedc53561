/*
 * Keeps a tenant's rows in step with its passes: failures are written onto the deployment, and by
 * FailTenant onto the tenant's state too, while missing storage and deployment rows are created on
 * first need. The recording methods hand back the error they were given, joined with any error met
 * while recording it, so a caller can return their result as its own. The one exception is a
 * tenant moved by someone else, for which FailTenant reports success.
 */
#include <optional>

#include "core/id.h"
#include "core/tenant_kind.h"
#include "core/tenant_state.h"
#include "core/text.h"
#include "reconcile/moves.h"
#include "reconcile/redact.h"
#include "reconcile/rules.h"

namespace steerd::reconcile {
Status TenantRules::FailTenant(const Context& ctx, const db::Tenant& tenant,
                               const std::string& actual, const Error& err) {
  int64_t now = NowMillis();
  // The state goes first: a tenant someone moved meanwhile (archived while
  // its pass ran) is theirs, and neither its state nor its deployment gets
  // this run's failure.
  std::optional<Error> state_error;
  // A refused transition does not end the method: the deployment still gets the error, and the
  // refusal is joined to what is returned.
  if (auto ok = CheckTransition(TenantState(tenant.State), TenantState(kStateFailed)); !ok) {
    state_error = ok.error().Wrap("transition to failed");
  } else {
    db::Tenant read = tenant;
    auto moved =
        MoveHeldTenant(p_, ctx, read, kStateFailed, MoveRule::kStateMachine, now, err.Message());
    if (!moved) {
      state_error = moved.error().Wrap("set tenant failed");
    } else if (!*moved) {
      // err is dropped here, so the caller counts this tenant's pass as no failure.
      return {};
    }
  }
  std::vector<Error> all{err};
  auto dep = p_.q.deployments.UpdateDeploymentActual(
      ctx, {tenant.ID, NonEmpty(actual), "error", ShownFailure(err), now});
  if (!dep) all.push_back(dep.error().Wrap("record deployment error"));
  if (state_error) all.push_back(std::move(*state_error));
  return Fail(Error::Join(std::move(all)));
}

// Leaves the tenant's own state alone, unlike FailTenant, and takes the deployment's actual state
// from the caller. The result is a failure even when the write works.
Status TenantRules::RecordDeploymentError(const Context& ctx, const db::Tenant& tenant,
                                          const std::string& actual, const Error& err,
                                          std::string_view actual_state) {
  auto dep = p_.q.deployments.UpdateDeploymentActual(
      ctx,
      {tenant.ID, NonEmpty(actual), std::string(actual_state), ShownFailure(err), NowMillis()});
  if (!dep) return Fail(Error::Join({err, dep.error().Wrap("record deployment error")}));
  return Fail(err);
}

// Inserts only on kNoRows; another read error is returned, as it does not show that the row is
// missing. A row already there comes back as it stands, so a changed tdb does not reach it through
// here.
Result<db::TenantStorage> TenantRules::EnsureStorage(const Context& ctx, const db::Tenant& tenant,
                                                     const TenantDB& tdb) {
  auto row = p_.q.storage.GetStorageByTenant(ctx, tenant.ID);
  if (row) return row;
  if (!row.error().Is(ErrorKind::kNoRows)) return row;
  int64_t now = NowMillis();
  return p_.q.storage.CreateStorage(
      ctx, db::CreateStorageParams{NewID(), tenant.ID, tdb.Cluster, tdb.DBName, tdb.AppDSN,
                                   p_.cfg.BlobRefFor(tenant.Slug), "daily", 0, "pending",
                                   std::nullopt, now, now});
}

Result<db::TenantDeployment> TenantRules::EnsureDeployment(const Context& ctx,
                                                           const db::Tenant& tenant) {
  auto row = p_.q.deployments.GetDeploymentByTenant(ctx, tenant.ID);
  if (row) return row;
  if (!row.error().Is(ErrorKind::kNoRows)) return row;
  int64_t now = NowMillis();
  // The image, channel and ring are those configured at this moment; a later change of
  // configuration does not alter the row through this method.
  return p_.q.deployments.CreateDeployment(
      ctx, db::CreateDeploymentParams{NewID(), tenant.ID, p_.cfg.DefaultImage, std::nullopt,
                                      p_.cfg.ReleaseChannel, p_.cfg.RolloutRing, "running",
                                      "unknown", std::nullopt, now, now});
}

std::string TenantRules::TargetImage(const db::Tenant& tenant,
                                     const db::TenantDeployment& dep) const {
  // A pin of nothing but spaces counts as none: " img:2 " gives "img:2", while "  " falls through
  // to the choice by kind.
  if (dep.ImagePin) {
    std::string_view pin = TrimSpace(*dep.ImagePin);
    if (!pin.empty()) return std::string(pin);
  }
  // Previews and snapshots stay on the image recorded for them, so a new DefaultImage moves the
  // other unpinned tenants but not these.
  if (ParseTenantKind(tenant.Kind) == TenantKind::kPreview ||
      ParseTenantKind(tenant.Kind) == TenantKind::kSnapshot)
    return dep.DesiredImage;
  return p_.cfg.DefaultImage;
}

}  // namespace steerd::reconcile
