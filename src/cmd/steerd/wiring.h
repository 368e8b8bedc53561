#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/operations.h"
#include "auth/config.h"
#include "backup/drill/runner.h"
#include "backup/service.h"
#include "broker/build.h"
#include "cmd/steerd/collaborators.h"
#include "config/file.h"
#include "db/queries.h"
#include "dbx/pool.h"
#include "fleet/reconciler.h"
#include "handlers/server.h"
#include "http/load.h"
#include "http/message.h"
#include "http/server.h"
#include "jobs/runtime.h"
#include "metrics/metrics.h"
#include "reconcile/reconciler.h"
#include "ssh/service.h"
#include "tenant/preview_watcher.h"

namespace steerd::cmd {

// What start-up loads or creates in the settings table.
struct BootstrapSecrets {
  auth::AuthConfig auth;
  std::string feedback;  // 32 bytes
  std::string control;   // 32 bytes
};

// Every long-lived component, built once before serving. The handlers refer
// to the other members, so the whole record lives until serving has ended.
struct Components {
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<reconcile::Reconciler> reconciler;
  std::shared_ptr<backup::Service> backups;  // only with a backup repository
  // Only with a backup repository and nodes enabled.
  std::shared_ptr<backup::drill::Runner> drills;
  // Only with nodes enabled.
  std::shared_ptr<fleet::NodeReconciler> fleet;
  std::unique_ptr<handlers::Server> server;  // the API server state
  http::Handler api;
  // How the API listeners read request bodies, and where they report how
  // their handler threads are doing.
  http::BodyPlanner api_bodies;
  http::Admitter api_admit;
  // The edge in front of the API listeners; only with an edge admin socket.
  std::optional<http::TrustedFront> api_front;
  std::shared_ptr<http::HandlerLoad> api_load;
  http::Handler metrics_endpoint;
  // Only with a preview repository.
  std::shared_ptr<tenant::PreviewWatcher> preview_watcher;
};

// Builds the components from the configuration and hands each its
// collaborators, each as the given substitutes answer it; a collaborator that
// is not configured stays absent and its feature is off. The node service
// is null with nodes disabled. The query object must outlive the components.
// A built login broker (one with a handler) turns broker sign-in on in the API
// and takes its host's requests.
std::unique_ptr<Components> BuildComponents(const config::File& cfg,
                                            std::shared_ptr<dbx::Pool> pool, db::Queries q,
                                            const BootstrapSecrets& secrets,
                                            std::shared_ptr<ssh::Service> nodes,
                                            const Collaborators& given = {},
                                            const broker::BuiltBroker& login_broker = {});

// The login broker's settings of the configuration.
broker::BrokerSettings BrokerSettingsOf(const config::File& cfg);

// Registers the workers, periodic jobs and queues of the components that
// exist, before the runtime starts.
void RegisterJobs(const config::File& cfg, Components& c, jobs::Runtime& runtime);

// The metrics listeners' handler: "GET /metrics" and nothing else.
http::Handler MetricsRouter(http::Handler metrics);

}  // namespace steerd::cmd
