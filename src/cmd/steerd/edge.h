#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/steerd/collaborators.h"
#include "config/file.h"
#include "db/queries.h"
#include "edge/admin.h"
#include "edge/reloader.h"
#include "http/server.h"
#include "metrics/sources.h"
#include "reconcile/ports/collaborators.h"

namespace steerd::cmd {

// The reconciler's edge collaborators; each is null when not configured.
struct EdgeParts {
  // The edge reloader: only with an admin socket.
  std::shared_ptr<reconcile::EdgeSyncer> syncer;
  // The profile-sign copier: only with a sign directory and an admin socket.
  std::shared_ptr<reconcile::AuxiliaryReconciler> profile_sign;
  // How the API listeners know the requests the edge passes on, each as its
  // client's: only with an admin socket, whose documents carry the key.
  std::optional<http::TrustedFront> front;
};

// The key the edge sends beside each client's address, derived from the
// control secret: the same after a restart of the daemon, so the document
// the edge restarts from still carries a key the daemon knows.
std::string EdgeClientKey(std::string_view control_secret);

// Builds the edge reloader, its probe reporting to the observer, and the
// profile-sign copier from the configuration. The control secret keys what
// the supervised edge's fingerprint says of its DNS credentials. The login
// broker's host, when the broker is on, gets a site of its own; the
// reloader loads through the admin client the substitute answers for the
// one on the admin socket; extra routes join the database's on every sync.
EdgeParts BuildEdge(const config::File& cfg, db::Queries q,
                    std::shared_ptr<metrics::ProbeObserver> observer,
                    std::string_view control_secret, const std::string& broker_host = "",
                    const Substitute<std::shared_ptr<edge::CaddyAdmin>>& admin = std::identity{},
                    edge::ExtraRoutes extra = nullptr);

}  // namespace steerd::cmd
