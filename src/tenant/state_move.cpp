/*
 * Writes a tenant's state by compare-and-set and sorts a write that matched no row into moved on
 * or gone. One function reports that as an outcome; the other turns it into an error.
 */
#include "tenant/state_move.h"

#include <fmt/core.h>

#include "core/id.h"
#include "core/tenant_state.h"

namespace steerd::tenant {

Result<MoveOutcome> TryMoveState(db::TenantQueries& q, const Context& ctx, const db::Tenant& read,
                                 std::string_view to, MoveRule rule, int64_t at) {
  if (rule == MoveRule::kStateMachine) {
    if (auto st = CheckTransition(TenantState(read.State), TenantState(to)); !st) {
      return Fail(st.error());
    }
  }
  // The state read goes along as the expected one, so the check above still holds when the row is
  // written.
  auto moved = q.MoveTenantState(
      ctx,
      db::MoveTenantStateParams{read.ID, std::string(to), at != 0 ? at : NowMillis(), read.State});
  if (moved) return MoveOutcome{std::move(*moved), {}};
  if (!moved.error().Is(ErrorKind::kNoRows)) return Fail(moved.error());
  // No row matched, which alone doesn't say why. Read as "provisioning" but archived meanwhile,
  // the tenant gives found "archived"; a deleted one leaves both fields empty.
  auto now = q.GetTenant(ctx, read.ID);
  if (now) return MoveOutcome{std::nullopt, now->State};
  if (now.error().Is(ErrorKind::kNoRows)) return MoveOutcome{};
  return Fail(now.error());
}

Result<db::Tenant> MoveState(db::TenantQueries& q, const Context& ctx, const db::Tenant& read,
                             std::string_view to, MoveRule rule, int64_t at) {
  auto outcome = TryMoveState(q, ctx, read, to, rule, at);
  if (!outcome) return Fail(outcome.error());
  if (outcome->moved) return std::move(*outcome->moved);
  // Tested before the conflict, since trying again cannot help once the tenant is gone.
  if (outcome->found.empty()) return Fail(ErrorKind::kNotFound, "tenant " + read.ID);
  return Fail(ChangedMeanwhile(read, to));
}

Error ChangedMeanwhile(const db::Tenant& read, std::string_view to) {
  return Error::Of(
      ErrorKind::kConflict,
      fmt::format("tenant {} changed state while moving to {}; try again", read.Slug, to));
}

}  // namespace steerd::tenant
