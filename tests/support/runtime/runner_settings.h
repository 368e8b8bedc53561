#pragma once

// A workload runner for the private systemd user manager of a test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "artifacts/resolver.h"
#include "runtime/runner.h"
#include "support/runtime/port_block.h"
#include "support/runtime/user_manager.h"

namespace steerd::testing {

// The runner derives its user-scope paths from the home directory, as the
// daemon does under its own user's manager.
inline void UseManagerHome(const UserManager& manager) {
  ::setenv("HOME", manager.home().c_str(), 1);
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
}

// User scope, releases from the resolver into a store below the manager's
// directory, and the unit names and ports of this process, so parallel test
// processes stay apart.
inline runtime::SystemdNodeRunner::Settings UserScopeRunnerSettings(
    const UserManager& manager, std::shared_ptr<const artifacts::ReleaseResolver> releases) {
  auto exec = std::make_shared<runtime::systemd::ExecCommander>();
  auto base = runtime::ProbeUserStateDirectoryBase(Context::Background(), exec.get(), "");
  EXPECT_TRUE(base) << base.error().Message();
  runtime::SystemdNodeRunner::Settings s;
  s.Commander = exec;
  s.Releases = std::move(releases);
  s.Store.root = manager.dir() + "/releases";
  s.Scope = "user";
  s.Prefix = UnitPrefix();
  s.StateRoot = manager.dir() + "/workloads";
  s.PortRangeLow = PortBlock();
  s.PortRangeHigh = s.PortRangeLow + kPortBlockSize - 1;
  s.UserStateDirectoryBase = base ? *base : "";
  return s;
}

}  // namespace steerd::testing
