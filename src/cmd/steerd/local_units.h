#pragma once

#include <memory>

#include "handlers/server.h"
#include "runtime/runner.h"

namespace steerd::cmd {

// The workload runner as the API's supervisor of the control host's units.
std::shared_ptr<handlers::LocalSupervisor> LocalSupervisorOf(
    std::shared_ptr<runtime::SystemdNodeRunner> runner);

}  // namespace steerd::cmd
