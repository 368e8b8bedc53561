#pragma once

#include <memory>

#include "config/file.h"
#include "runtime/runner.h"

namespace steerd::cmd {

// The one workload runner of the daemon, with its release sources; logs
// where releases come from and, in the user scope, what that scope gives up.
std::shared_ptr<runtime::SystemdNodeRunner> BuildWorkloadRunner(const config::File& cfg);

}  // namespace steerd::cmd
