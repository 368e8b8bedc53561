/*
 * Adapts the supervisor's three systemd calls to the workload runtime's helpers, turning their
 * unit records into the supervisor's types and passing errors on unchanged.
 */
#include "edge/systemd_units.h"

#include "runtime/systemd/command.h"
#include "runtime/systemd/units.h"

namespace steerd::edge {

Result<std::vector<ListedUnit>> SystemdUnitManager::List(const Context& ctx,
                                                         const std::string& pattern) {
  auto units = runtime::systemd::SystemdUnits(ctx, commander_.get(), scope_, pattern);
  if (!units) return std::unexpected(units.error());
  std::vector<ListedUnit> out;
  out.reserve(units->size());
  for (auto& u : *units) {
    // The fields are filled by position and all are strings, so a swapped order would still
    // compile.
    out.push_back({std::move(u.name), std::move(u.active_state), std::move(u.meta.service),
                   std::move(u.meta.runtime)});
  }
  return out;
}

Result<std::optional<std::string>> SystemdUnitManager::ActiveState(const Context& ctx,
                                                                   const std::string& unit) {
  auto state = runtime::systemd::SystemdShowUnit(ctx, commander_.get(), scope_, unit);
  if (!state) return std::unexpected(state.error());
  // A unit the manager does not know is a successful answer without a value, which WaitActive
  // reports as "gone".
  if (!*state) return std::optional<std::string>();
  return std::optional<std::string>((*state)->active_state);
}

Status SystemdUnitManager::Run(const Context& ctx, const std::string& program,
                               const std::vector<std::string>& args) {
  // The command's output is dropped. scope_ is not applied here, so a --user flag has to come in
  // args.
  auto out = runtime::systemd::RunSystemd(ctx, commander_.get(),
                                          runtime::systemd::Command{program, args, {}, {}});
  if (!out) return std::unexpected(out.error());
  return {};
}

}  // namespace steerd::edge
