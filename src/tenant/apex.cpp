/*
 * Makes sure a tenant with the given slug exists and is not left failed: a missing one is created,
 * a failed one goes back to provisioning, and one in another state is left alone, reported by a
 * default outcome.
 */
#include "core/tenant_state.h"
#include "tenant/lifecycle.h"

namespace steerd::tenant {

Result<ApexOutcome> Lifecycle::EnsureApex(const Context& ctx, const std::string& slug) {
  auto found = rows_.BySlug(ctx, slug);
  if (!found) return Fail(found.error());
  if (!*found) {
    auto created = rows_.Create(ctx, CreateInput{slug, slug, ""});
    if (!created) return Fail(created.error());
    return ApexOutcome{ApexOutcome::Change::kCreated, std::move(*created)};
  }
  if ((*found)->State != kStateFailed) return ApexOutcome{};
  auto moved = rows_.Transition(ctx, (*found)->ID, TenantState(kStateProvisioning));
  if (!moved) return Fail(moved.error());
  return ApexOutcome{ApexOutcome::Change::kRetried, std::move(*moved)};
}

}  // namespace steerd::tenant
