#pragma once

#include <memory>

#include "broker/build.h"
#include "cmd/steerd/wiring.h"
#include "config/file.h"
#include "db/queries.h"
#include "dbx/pool.h"
#include "handlers/server.h"
#include "http/load.h"
#include "http/message.h"

namespace steerd::cmd {

// The API as the listeners serve it.
struct ApiParts {
  // The API server state; the handler refers to it.
  std::unique_ptr<handlers::Server> server;
  http::Handler handler;
  // How the listeners read request bodies, and whom they admit to them.
  http::BodyPlanner bodies;
  http::Admitter admit;
  // Where the listeners report how their handler threads are doing.
  std::shared_ptr<http::HandlerLoad> load;
};

// The API server on the hooks the other subsystems filled, its readiness
// probes on the control pool and the listeners' load, with operator
// authentication around every operation and the sign-in endpoints. A built
// login broker (one with a handler) turns broker sign-in on and takes its
// host's requests.
ApiParts BuildApi(const config::File& cfg, std::shared_ptr<dbx::Pool> pool, db::Queries q,
                  const BootstrapSecrets& secrets, const broker::BuiltBroker& login_broker,
                  handlers::Hooks hooks);

}  // namespace steerd::cmd
