#pragma once

#include "config/file.h"

namespace steerd::cmd {

// The serving sequence on the resolved configuration: opens the control
// database and the job runtime, loads the bootstrap secrets, builds the
// components, starts the jobs, serves the metrics and API listeners until
// SIGINT or SIGTERM, then stops everything within one 10-second budget.
// Returns the exit status: 1 after a start-up failure (its line written)
// or a shutdown whose deadline passed with work still running, else 0.
int Serve(config::File cfg);

}  // namespace steerd::cmd
