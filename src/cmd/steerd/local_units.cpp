/*
 * Presents the systemd runner through the API's supervisor interface. Each call goes straight to
 * the runner, its errors are handed back as they are, and systemd units are converted with
 * fleet::FromSystemd on the way out. The adapter keeps no state but the shared runner.
 */
#include "cmd/steerd/local_units.h"

#include "fleet/units.h"

namespace steerd::cmd {
namespace {

class RunnerSupervisor final : public handlers::LocalSupervisor {
 public:
  explicit RunnerSupervisor(std::shared_ptr<runtime::SystemdNodeRunner> runner)
      : runner_(std::move(runner)) {}

  Result<std::vector<fleet::ManagedUnit>> ManagedUnits(const Context& ctx) override {
    auto units = runner_->ManagedUnits(ctx);
    if (!units) return Fail(units.error());
    std::vector<fleet::ManagedUnit> out;
    for (const auto& u : *units) out.push_back(fleet::FromSystemd(u));
    return out;
  }

  // There are three outcomes: a runner error fails, an empty answer gives a default unit with
  // false, and a restarted unit comes back with true. A caller must look at the flag before it
  // reads the unit.
  Result<std::pair<fleet::ManagedUnit, bool>> RestartManagedUnit(const Context& ctx,
                                                                 const std::string& unit) override {
    auto restarted = runner_->RestartManagedUnit(ctx, unit);
    if (!restarted) return Fail(restarted.error());
    if (!*restarted) return std::pair{fleet::ManagedUnit{}, false};
    return std::pair{fleet::FromSystemd(**restarted), true};
  }

  Result<std::string> UnitJournal(const Context& ctx, const std::string& unit, int lines,
                                  const std::string& since) override {
    return runner_->UnitJournal(ctx, unit, lines, since);
  }

 private:
  // Shared ownership keeps the runner alive for as long as the API holds this supervisor.
  std::shared_ptr<runtime::SystemdNodeRunner> runner_;
};

}  // namespace

std::shared_ptr<handlers::LocalSupervisor> LocalSupervisorOf(
    std::shared_ptr<runtime::SystemdNodeRunner> runner) {
  return std::make_shared<RunnerSupervisor>(std::move(runner));
}

}  // namespace steerd::cmd
