// One observation of the host per reconcile pass. Asking systemd afresh for
// every tenant made a pass list every unit several times per tenant; within a
// pass the runner answers from one listing instead, and keeps it in step with
// the units it starts and stops itself. Outside a pass (API requests, metrics
// scrapes, tests of single operations) every answer is listed afresh.

#include <fnmatch.h>

#include <algorithm>
#include <functional>

#include "runtime/runner.h"

namespace steerd::runtime {
namespace {

bool Matches(std::string_view glob, const std::string& name) {
  // systemd matches unit patterns the same way.
  return ::fnmatch(std::string(glob).c_str(), name.c_str(), FNM_NOESCAPE) == 0;
}

// Whether every name the glob matches is one of the runner's "<prefix>-"
// service units, so that the pass's listing of those holds all its units.
bool WithinPrefix(std::string_view glob, std::string_view prefix) {
  return prefix.find_first_of("*?[\\") == std::string_view::npos &&
         glob.starts_with(std::string(prefix) + "-") && glob.ends_with(".service");
}

}  // namespace

void SystemdNodeRunner::BeginPass() {
  std::lock_guard lock(mu_);
  view_ = PassView{};
  view_.open = true;
  view_epoch_++;
}

void SystemdNodeRunner::EndPass() {
  std::lock_guard lock(mu_);
  view_ = PassView{};
  view_epoch_++;
}

Result<std::vector<systemd::UnitState>> SystemdNodeRunner::ListFresh(const Context& ctx,
                                                                     std::string_view glob) const {
  auto units = systemd::SystemdUnits(ctx, s_.Commander.get(), s_.Scope, glob);
  if (!units) return Fail(units.error());
  std::vector<systemd::UnitState> out;
  for (auto& u : *units) {
    auto meta = ReadMeta(u.name);
    if (!meta) continue;
    u.meta = std::move(*meta);
    out.push_back(std::move(u));
  }
  return out;
}

Result<SystemdNodeRunner::Units> SystemdNodeRunner::PassUnits(const Context& ctx) const {
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    if (view_.units) return view_.units;
    epoch = view_epoch_;
  }
  auto listed = ListFresh(ctx, AllUnitGlob());
  if (!listed) return Fail(listed.error());
  auto units = std::make_shared<const std::vector<systemd::UnitState>>(std::move(*listed));
  std::lock_guard lock(mu_);
  // A change the runner made while the listing ran may be missing from it:
  // the next question lists again.
  if (view_.open && view_epoch_ == epoch) {
    view_.units = units;
    view_.globs.clear();
    view_.changed = false;
  }
  return units;
}

Result<SystemdNodeRunner::Units> SystemdNodeRunner::UnitsMatching(const Context& ctx,
                                                                  std::string_view glob) const {
  bool open = false;
  {
    std::lock_guard lock(mu_);
    open = view_.open;
    if (open && view_.units) {
      if (auto it = view_.globs.find(glob); it != view_.globs.end()) return it->second;
    }
  }
  if (!open || !WithinPrefix(glob, Prefix())) {
    auto listed = ListFresh(ctx, glob);
    if (!listed) return Fail(listed.error());
    return std::make_shared<const std::vector<systemd::UnitState>>(std::move(*listed));
  }
  auto all = PassUnits(ctx);
  if (!all) return Fail(all.error());
  std::vector<systemd::UnitState> matching;
  for (const auto& u : **all) {
    if (Matches(glob, u.name)) matching.push_back(u);
  }
  auto units = std::make_shared<const std::vector<systemd::UnitState>>(std::move(matching));
  std::lock_guard lock(mu_);
  if (view_.units == *all) view_.globs.emplace(std::string(glob), units);
  return units;
}

Result<std::vector<systemd::UnitState>> SystemdNodeRunner::ListUnitsMatching(
    const Context& ctx, std::string_view glob) const {
  auto units = UnitsMatching(ctx, glob);
  if (!units) return Fail(units.error());
  return **units;
}

Result<std::vector<systemd::UnitState>> SystemdNodeRunner::ListUnits(const Context& ctx) const {
  return ListUnitsMatching(ctx, UnitGlob());
}

void SystemdNodeRunner::ChangeView(
    bool started_or_stopped,
    const std::function<void(std::vector<systemd::UnitState>&)>& edit) const {
  std::lock_guard lock(mu_);
  view_epoch_++;
  if (!view_.open) return;
  if (started_or_stopped) view_.changed = true;
  if (!view_.units) return;
  auto units = *view_.units;
  edit(units);
  view_.units = std::make_shared<const std::vector<systemd::UnitState>>(std::move(units));
  view_.globs.clear();
}

void SystemdNodeRunner::NoteStarted(const std::string& unit,
                                    const systemd::UnitMetadata& meta) const {
  // Started, not yet seen active: it counts as running, as systemd reports a
  // unit on its way up.
  systemd::UnitState started{.name = unit, .meta = meta, .active_state = "activating"};
  ChangeView(true, [&](std::vector<systemd::UnitState>& units) {
    auto at = std::lower_bound(
        units.begin(), units.end(), unit,
        [](const systemd::UnitState& u, const std::string& name) { return u.name < name; });
    if (at != units.end() && at->name == unit) {
      *at = std::move(started);
    } else {
      units.insert(at, std::move(started));
    }
  });
}

void SystemdNodeRunner::NoteShown(const systemd::UnitState& shown, bool stopped) const {
  ChangeView(stopped, [&](std::vector<systemd::UnitState>& units) {
    for (auto& u : units) {
      if (u.name != shown.name) continue;
      u.active_state = shown.active_state;
      u.sub_state = shown.sub_state;
      u.restarts = shown.restarts;
    }
  });
}

void SystemdNodeRunner::NoteGone(const std::string& unit) const {
  ChangeView(true, [&](std::vector<systemd::UnitState>& units) {
    std::erase_if(units, [&](const systemd::UnitState& u) { return u.name == unit; });
  });
}
Result<artifacts::Installed> SystemdNodeRunner::Release(const Context& ctx,
                                                        const std::string& reference) {
  {
    std::lock_guard lock(mu_);
    if (auto it = view_.releases.find(reference); it != view_.releases.end()) return it->second;
  }
  auto release = artifacts::EnsureRelease(ctx, s_.Releases.get(), s_.Store, reference);
  if (!release) return Fail(release.error());
  std::lock_guard lock(mu_);
  if (view_.open) view_.releases.emplace(reference, *release);
  return release;
}

}  // namespace steerd::runtime
