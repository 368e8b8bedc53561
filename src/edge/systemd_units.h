/*
 * Declares the UnitManager that runs real systemd commands, holding just the command runner and
 * the scope.
 */
#pragma once

#include <memory>
#include <string>

#include "edge/supervisor.h"

namespace steerd::runtime::systemd {
// Declared but not defined here, which is enough for a shared_ptr member.
class Commander;
}

namespace steerd::edge {

// The host's systemd manager of the scope, reached through the workload
// runtime's command runner.
class SystemdUnitManager final : public UnitManager {
 public:
  SystemdUnitManager(std::shared_ptr<runtime::systemd::Commander> commander, std::string scope)
      : commander_(std::move(commander)), scope_(std::move(scope)) {}

  Result<std::vector<ListedUnit>> List(const Context& ctx, const std::string& pattern) override;
  Result<std::optional<std::string>> ActiveState(const Context& ctx,
                                                 const std::string& unit) override;
  Status Run(const Context& ctx, const std::string& program,
             const std::vector<std::string>& args) override;

 private:
  std::shared_ptr<runtime::systemd::Commander> commander_;
  // Must agree with the supervisor's Scope option, or units would be started in one manager and
  // looked up in another.
  std::string scope_;
};

}  // namespace steerd::edge
