#pragma once

#include <memory>

#include "artifacts/resolver.h"
#include "artifacts/store.h"
#include "config/file.h"
#include "runtime/runner.h"

namespace steerd::cmd {

// Where releases come from: the configured channel source and the release
// tree store; source names the former for the log.
struct ReleaseSources {
  std::shared_ptr<const artifacts::ReleaseResolver> resolver;
  artifacts::Store store;
  std::string source;
};
ReleaseSources ReleaseSourcesOf(const config::File& cfg);

// The one workload runner of the daemon, with its release sources; logs
// where releases come from and, in the user scope, what that scope gives up.
std::shared_ptr<runtime::SystemdNodeRunner> BuildWorkloadRunner(const config::File& cfg);

}  // namespace steerd::cmd
