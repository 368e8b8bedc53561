#pragma once

#include <functional>

#include "broker/provider.h"
#include "cmd/steerd/wiring.h"
#include "config/file.h"

namespace steerd::cmd {

// What a caller inside the process may change about serving; tests drive the
// whole sequence in-process with it. A start-up failure still ends the
// process.
struct ServeOptions {
  Collaborators collaborators;
  // Returns when serving is to end; absent: at SIGINT or SIGTERM.
  std::function<void()> wait_for_stop;
  // Where the login broker finds its upstream providers; the defaults are the
  // real ones.
  broker::ProviderEndpoints provider_endpoints;
};

// The serving sequence on the resolved configuration: opens the control
// database and the job runtime, loads the bootstrap secrets, builds the
// components, starts the jobs, serves the metrics and API listeners until
// SIGINT or SIGTERM (or the options' stop), then stops everything within one 10-second budget.
// Returns 0 after an orderly shutdown. A start-up failure, and a shutdown
// whose deadline passed with work still running, write their line and end
// the process at once with status 1.
int Serve(config::File cfg, ServeOptions options = {});

}  // namespace steerd::cmd
