/*
 * Writes tenant state changes as conditional moves and treats a lost race as a normal outcome.
 * Both public functions hand tenant::TryMoveState the row the pass read: an error is passed up,
 * while a tenant no longer in that state is logged by LogLeft and answered with false.
 * ArchiveOtherTenant first tries the tenant's work lock, since its tenant is not the one the pass
 * holds.
 */
#include "reconcile/moves.h"

#include <optional>

#include "core/tenant_state.h"
#include "reconcile/redact.h"
#include "tenant/work_lock.h"

namespace steerd::reconcile {
namespace {

void LogLeft(Parts& p, const db::Tenant& read, const tenant::MoveOutcome& outcome,
             std::string_view note) {
  const std::string_view now = outcome.found.empty() ? "gone" : std::string_view(outcome.found);
  if (note.empty()) {
    p.Logf(
        "reconcile: tenant {} ({}) moved from {} to {} after the pass read it; left to the "
        "next pass",
        read.Slug, read.ID, read.State, now);
    return;
  }
  p.Logf(
      "reconcile: tenant {} ({}) moved from {} to {} after the pass read it; left to the next "
      "pass: {}",
      read.Slug, read.ID, read.State, now, StripSecrets(note));
}

}  // namespace

Result<bool> MoveHeldTenant(Parts& p, const Context& ctx, db::Tenant& read, std::string_view to,
                            MoveRule rule, int64_t at, std::string_view note) {
  auto outcome = tenant::TryMoveState(p.q.tenants, ctx, read, to, rule, at);
  if (!outcome) return Fail(outcome.error());
  if (!outcome->moved) {
    // The row still has the old state here, which LogLeft prints as the "from" side; it is
    // replaced only after a move.
    LogLeft(p, read, *outcome, note);
    return false;
  }
  read = std::move(*outcome->moved);
  return true;
}

Result<bool> ArchiveOtherTenant(Parts& p, const Context& ctx, const db::Tenant& read) {
  // Declared outside the if so that the lock lasts until the function returns, past the state
  // move.
  std::optional<tenant::TenantWorkHold> hold;
  if (p.db) {
    auto taken = tenant::TenantWorkHold::TryTake(*p.db, ctx, read.ID);
    if (!taken) return Wrap(taken.error(), "hold the tenant against its erasure or archive");
    // An error above is a failed attempt; an empty optional means another holder has the lock.
    if (!*taken) {
      p.Logf("reconcile: tenant {} ({}) is being deleted or archived; left to the next pass",
             read.Slug, read.ID);
      return false;
    }
    hold = std::move(*taken);
  }
  auto outcome = tenant::TryMoveState(p.q.tenants, ctx, read, kStateArchived, MoveRule::kDirect);
  if (!outcome) return Fail(outcome.error());
  if (!outcome->moved) {
    LogLeft(p, read, *outcome, {});
    return false;
  }
  return true;
}

}  // namespace steerd::reconcile
