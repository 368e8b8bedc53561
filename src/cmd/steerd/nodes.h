#pragma once

#include <memory>

#include "config/file.h"
#include "core/error.h"
#include "ssh/service.h"

namespace steerd::cmd {

// With nodes enabled, the SSH client service signed in with the node key
// from nodes.key_path; null with nodes disabled. A key that cannot be used
// is the error.
Result<std::shared_ptr<ssh::Service>> BuildNodeService(const config::File& cfg);

}  // namespace steerd::cmd
