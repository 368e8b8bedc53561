#pragma once

// The pass's writes of tenant states (tenant/state_move.h), each a
// compare-and-set from the state the pass read. A tenant someone moved since
// (an operator's archive, a copy archived with its source or by a reseed) is
// left to the next pass: the pass logs it and neither fails the tenant nor
// records its own failure over that move.

#include <cstdint>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "reconcile/parts.h"
#include "tenant/state_move.h"

namespace steerd::reconcile {

using tenant::MoveRule;

// Moves the tenant the pass holds (WhileHeld) from the state in `read` to
// `to`; `read` becomes the row written. Whether it moved: false when the
// tenant moved meanwhile or is gone, logged with the note (the pass's own
// failure, say) when there is one. Never takes the tenant's lock again.
Result<bool> MoveHeldTenant(Parts& p, const Context& ctx, db::Tenant& read, std::string_view to,
                            MoveRule rule, int64_t at, std::string_view note = {});

// Archives a tenant other than one the pass holds (an expired copy, a
// promoted trial), taking its work lock without waiting: a tenant whose lock
// an archiver or an erasure holds, or that moved since it was read, is left
// to the next pass, logged. Whether it archived it. Without a pool, as in
// tests of the pass's order, unheld.
Result<bool> ArchiveOtherTenant(Parts& p, const Context& ctx, const db::Tenant& read);

}  // namespace steerd::reconcile
