#pragma once

#include "config/file.h"

namespace steerd::cmd {

// The serving sequence on the resolved configuration: opens the control
// database and the job runtime, loads the bootstrap secrets, builds the
// components, starts the jobs, serves the metrics and API listeners until
// SIGINT or SIGTERM, then stops everything within one 10-second budget.
// Returns 0 after an orderly shutdown. A start-up failure, and a shutdown
// whose deadline passed with work still running, write their line and end
// the process at once with status 1.
int Serve(config::File cfg);

}  // namespace steerd::cmd
