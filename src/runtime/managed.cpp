/*
 * Forwards the listing, restart and journal requests for managed units to a systemd supervisor
 * built afresh for each call, so no supervisor state lasts between calls.
 */
#include "runtime/runner.h"

namespace steerd::runtime {

// The supervisor gets a raw commander pointer and a callback that captures this runner, so it must
// not outlive the runner.
systemd::ManagedUnitSupervisor SystemdNodeRunner::Supervisor() const {
  return systemd::ManagedUnitSupervisor({s_.Commander.get(), s_.Scope, s_.Prefix,
                                         [this](std::string_view unit) { return ReadMeta(unit); }});
}

Result<std::vector<systemd::ManagedUnit>> SystemdNodeRunner::ManagedUnits(
    const Context& ctx) const {
  return Supervisor().ManagedUnits(ctx);
}

Result<std::optional<systemd::ManagedUnit>> SystemdNodeRunner::RestartManagedUnit(
    const Context& ctx, const std::string& unit) const {
  return Supervisor().RestartManagedUnit(ctx, unit);
}

Result<std::string> SystemdNodeRunner::UnitJournal(const Context& ctx, const std::string& unit,
                                                   int lines, std::string_view since) const {
  return Supervisor().UnitJournal(ctx, unit, lines, since);
}

}  // namespace steerd::runtime
