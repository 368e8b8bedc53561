/*
 * Judges whether a tenant may change state by comparing state texts. CheckTransition settles the
 * target first, then the source, then the rule for "failed", and consults the move table last. No
 * state is kept here, so the answer depends on the two arguments alone.
 */
#include "core/tenant_state.h"

#include <array>
#include <initializer_list>

#include "core/quote.h"

namespace steerd::inline core {
namespace {

struct Move {
  std::string_view from;
  std::string_view to;
};

// Moves to "failed" are allowed from every known state and are not listed.
constexpr std::array<Move, 7> kMoves = {{
    {kStateProvisioning, kStateActive},
    {kStateActive, kStateSuspended},
    {kStateActive, kStateArchived},
    {kStateSuspended, kStateActive},
    {kStateSuspended, kStateArchived},
    {kStateFailed, kStateProvisioning},
    {kStateFailed, kStateArchived},
}};

}  // namespace

bool TenantState::Known() const {
  for (std::string_view s :
       {kStateProvisioning, kStateActive, kStateSuspended, kStateArchived, kStateFailed}) {
    if (value_ == s) return true;
  }
  return false;
}

bool NotToRun(std::string_view state) {
  return state == kStateSuspended || state == kStateArchived;
}

Status CheckTransition(const TenantState& from, const TenantState& to) {
  // The target comes first, so a move between two unknown states reports kValidation rather than
  // kConflict.
  if (!to.Known()) {
    return Fail(ErrorKind::kValidation, "unknown tenant state " + Quote(to.Value()));
  }
  auto refused = [&] {
    return Fail(ErrorKind::kConflict,
                "cannot move tenant from " + from.Value() + " to " + to.Value());
  };
  if (!from.Known()) return refused();
  // This also lets failed -> failed pass, while active -> active matches no row and is refused.
  if (to == kStateFailed) return {};
  for (const auto& m : kMoves) {
    if (from == m.from && to == m.to) return {};
  }
  return refused();
}

}  // namespace steerd::inline core
