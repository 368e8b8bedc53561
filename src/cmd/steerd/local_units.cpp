#include "cmd/steerd/local_units.h"

#include <chrono>

namespace steerd::cmd {
namespace {

fleet::ManagedUnit ToFleet(const runtime::systemd::ManagedUnit& u) {
  const int64_t since =
      std::chrono::duration_cast<std::chrono::milliseconds>(u.Since.time_since_epoch()).count();
  return fleet::ManagedUnit{.Name = u.Name,
                            .Kind = u.Kind,
                            .ActiveState = u.ActiveState,
                            .SubState = u.SubState,
                            .Running = u.Running,
                            .Restarts = u.Restarts,
                            .TenantID = u.TenantID,
                            .Slug = u.Slug,
                            .Service = u.Service,
                            .Revision = u.Revision,
                            .Version = u.Version,
                            .Endpoint = u.Endpoint,
                            .Since = since};
}

class RunnerSupervisor final : public handlers::LocalSupervisor {
 public:
  explicit RunnerSupervisor(std::shared_ptr<runtime::SystemdNodeRunner> runner)
      : runner_(std::move(runner)) {}

  Result<std::vector<fleet::ManagedUnit>> ManagedUnits(const Context& ctx) override {
    auto units = runner_->ManagedUnits(ctx);
    if (!units) return Fail(units.error());
    std::vector<fleet::ManagedUnit> out;
    for (const auto& u : *units) out.push_back(ToFleet(u));
    return out;
  }

  Result<std::pair<fleet::ManagedUnit, bool>> RestartManagedUnit(const Context& ctx,
                                                                 const std::string& unit) override {
    auto restarted = runner_->RestartManagedUnit(ctx, unit);
    if (!restarted) return Fail(restarted.error());
    if (!*restarted) return std::pair{fleet::ManagedUnit{}, false};
    return std::pair{ToFleet(**restarted), true};
  }

  Result<std::string> UnitJournal(const Context& ctx, const std::string& unit, int lines,
                                  const std::string& since) override {
    return runner_->UnitJournal(ctx, unit, lines, since);
  }

 private:
  std::shared_ptr<runtime::SystemdNodeRunner> runner_;
};

}  // namespace

std::shared_ptr<handlers::LocalSupervisor> LocalSupervisorOf(
    std::shared_ptr<runtime::SystemdNodeRunner> runner) {
  return std::make_shared<RunnerSupervisor>(std::move(runner));
}

}  // namespace steerd::cmd
