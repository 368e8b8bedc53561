#include "reconcile/reconciler.h"

namespace steerd::reconcile {

// Previews are not retired and archived ephemeral tenants are not torn down
// by this build yet: a pass finds no candidates and removes nothing.
std::pair<std::set<std::string>, Status> Reconciler::ReconcilePreviewRetirements(const Context&) {
  return {{}, {}};
}

Status Reconciler::ReconcileEphemeral(const Context&, const std::set<std::string>&) { return {}; }

}  // namespace steerd::reconcile
