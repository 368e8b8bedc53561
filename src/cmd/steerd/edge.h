#pragma once

#include <memory>

#include "config/file.h"
#include "db/queries.h"
#include "metrics/sources.h"
#include "reconcile/collaborators.h"

namespace steerd::cmd {

// The reconciler's edge collaborators; each is null when not configured.
struct EdgeParts {
  // The edge reloader: only with an admin socket.
  std::shared_ptr<reconcile::EdgeSyncer> syncer;
  // The profile-sign copier: only with a sign directory and an admin socket.
  std::shared_ptr<reconcile::AuxiliaryReconciler> profile_sign;
};

// Builds the edge reloader, its probe reporting to the observer, and the
// profile-sign copier from the configuration.
EdgeParts BuildEdge(const config::File& cfg, db::Queries q,
                    std::shared_ptr<metrics::ProbeObserver> observer);

}  // namespace steerd::cmd
