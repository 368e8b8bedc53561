#pragma once

// The one way a tenant's state is written, by the API, the preview watcher
// and the reconcile pass alike: a compare-and-set from the state the writer
// read. A writer whose picture has gone stale (a pass that provisioned a
// preview an operator deleted meanwhile, a copy archived with its source
// while its pass ran) changes nothing and is told so; an answered archive is
// never turned back into a running tenant that nothing removes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "db/tenant_queries.h"

namespace steerd::tenant {

// Whether the tenant state machine (CheckTransition) judges a move.
enum class MoveRule {
  // An operator's move, and the end of a pass's provisioning run (to
  // "active" or "failed").
  kStateMachine,
  // A move the system makes from whatever state it read: a preview's
  // deletion, the archive of a backup instance or of a copy, an erasure's
  // archive, a self-hosted tenant coming up.
  kDirect,
};

// What became of a move.
struct MoveOutcome {
  // The tenant as written; nothing when it had moved on since it was read,
  // or is gone.
  std::optional<db::Tenant> moved;
  // When nothing was written: the state the tenant is in now, empty when it
  // is gone.
  std::string found;
};

// Moves the tenant, as the writer read it, to `to` (stamped `at`, or now when
// 0), only while it is still in the state read. A move the rule refuses fails
// as CheckTransition does, with nothing written; a tenant moved meanwhile is
// an outcome, not a failure.
Result<MoveOutcome> TryMoveState(db::TenantQueries& q, const Context& ctx, const db::Tenant& read,
                                 std::string_view to, MoveRule rule, int64_t at = 0);

// The same for a caller that answers a tenant moved meanwhile with a
// refusal: ChangedMeanwhile, or kNotFound ("tenant <id>") when it is gone.
Result<db::Tenant> MoveState(db::TenantQueries& q, const Context& ctx, const db::Tenant& read,
                             std::string_view to, MoveRule rule, int64_t at = 0);

// kConflict: "tenant <slug> changed state while moving to <to>; try again".
Error ChangedMeanwhile(const db::Tenant& read, std::string_view to);

}  // namespace steerd::tenant
