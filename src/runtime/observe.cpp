// Observing, awaiting, stopping and pruning generations.

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>
#include <unordered_set>

#include "core/json_text.h"
#include "naming/workload_instance.h"
#include "runtime/runner.h"
#include "runtime/systemd/units.h"

namespace steerd::runtime {
namespace {

reconcile::RuntimeObservation ObservationOf(const systemd::UnitState& u) {
  return {u.meta.revision, u.meta.digest, u.name, u.name, u.meta.Endpoint()};
}

// Gives a candidate from pending_ the same shape as a listed unit, so callers of Observation need
// not know which one answered.
reconcile::RuntimeObservation ObservationOf(const RuntimeCandidate& c) {
  return {c.revision_id, c.image_id, c.container_id, c.container, c.endpoint};
}

}  // namespace

// Success with an empty optional means that no running unit matched, which callers turn into their
// own error. The best unit is copied, so the result does not depend on the listing.
Result<std::optional<systemd::UnitState>> SystemdNodeRunner::NewestFor(
    const Context& ctx, const std::function<bool(const systemd::UnitMetadata&)>& match) const {
  auto units = UnitsMatching(ctx, UnitGlob());
  if (!units) return Fail(units.error());
  std::optional<systemd::UnitState> best;
  for (const auto& u : **units) {  // sorted by name: the first wins a tie
    if (!u.Running() || !match(u.meta)) continue;
    if (!best || u.meta.started > best->meta.started) best = u;
  }
  return best;
}

// A pending candidate for the slug is preferred to any listed unit; otherwise an older unit that
// is still running could pass for the new one.
Status SystemdNodeRunner::WaitReady(const Context& ctx, const std::string& slug) {
  std::string unit;
  {
    // The lock covers only the lookup. The name is copied out so that the wait, which may be long,
    // does not hold mu_.
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : pending_) {
      if (c.slug == slug) unit = c.container;
    }
  }
  if (unit.empty()) {
    auto newest = NewestFor(ctx, [&](const systemd::UnitMetadata& m) { return m.slug == slug; });
    if (!newest) return Fail(newest.error());
    if (!*newest) return Fail("no running workload for slug " + slug);
    unit = (*newest)->name;
  }
  return WaitActive(ctx, unit);
}

// Looks at the unit every 250 ms until it is active, the ready timeout passes or the context ends.
// A unit that is gone or not active is polled until the deadline, but a failed query ends the wait
// at once.
Status SystemdNodeRunner::WaitActive(const Context& ctx, const std::string& unit) {
  const auto deadline = std::chrono::steady_clock::now() + ReadyTimeout();
  while (true) {
    auto shown = ShowUnit(ctx, unit);
    if (!shown) return Fail(shown.error());
    if (*shown) NoteShown(**shown, false);
    if (*shown && (*shown)->Active()) return {};
    // Checked after the look at the unit, so even a timeout of zero accepts a unit that is already
    // active.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(fmt::format("unit {} is {}, not active", unit,
                              *shown ? (*shown)->active_state : std::string("gone")));
    }
    if (!ctx.SleepFor(std::chrono::milliseconds(250))) return Fail(*ctx.Err());
  }
}

// The tenant's candidate answers before any listed unit, so during a rollout the new generation's
// endpoint is returned while the old one still runs. The last parameter is ignored.
Result<std::string> SystemdNodeRunner::Endpoint(const Context& ctx, const std::string& tenant_id,
                                                const std::string&) {
  if (auto c = Candidate(tenant_id)) return c->endpoint;
  auto newest =
      NewestFor(ctx, [&](const systemd::UnitMetadata& m) { return m.tenant_id == tenant_id; });
  if (!newest) return Fail(newest.error());
  if (!*newest) return Fail("no running workload for tenant " + tenant_id);
  return (*newest)->meta.Endpoint();
}

// Chooses in the same order as Endpoint, candidate first and then the newest running unit, so that
// both describe the same generation.
Result<reconcile::RuntimeObservation> SystemdNodeRunner::Observation(const Context& ctx,
                                                                     const std::string& tenant_id,
                                                                     const std::string&) {
  if (auto c = Candidate(tenant_id)) return ObservationOf(*c);
  auto newest =
      NewestFor(ctx, [&](const systemd::UnitMetadata& m) { return m.tenant_id == tenant_id; });
  if (!newest) return Fail(newest.error());
  if (!*newest) return Fail("no running workload for tenant " + tenant_id);
  return ObservationOf(**newest);
}

// Stricter than Observation: candidates are not consulted, and exactly one running unit must carry
// both the tenant and the revision. None or two is an error, since neither tells which unit is the
// active one.
Result<reconcile::RuntimeObservation> SystemdNodeRunner::ActiveObservation(
    const Context& ctx, const std::string& tenant_id, const std::string& revision_id) {
  auto units = UnitsMatching(ctx, UnitGlob());
  if (!units) return Fail(units.error());
  const systemd::UnitState* found = nullptr;
  int count = 0;
  for (const auto& u : **units) {
    if (u.Running() && u.meta.tenant_id == tenant_id && u.meta.revision == revision_id) {
      found = &u;
      count++;
    }
  }
  if (count != 1) {
    return Fail(fmt::format("active revision {} has {} running units", revision_id, count));
  }
  return ObservationOf(*found);
}

// Success is judged by what systemd shows afterwards, not by the stop command. Stopping a unit
// that is already gone therefore succeeds even if the command failed, and its leftover files are
// still removed.
Status SystemdNodeRunner::StopUnit(const Context& ctx, const std::string& unit) {
  auto stopped = Run(ctx, ManagerCmd({"stop", unit}));
  (void)Run(ctx, ManagerCmd({"reset-failed", unit}));
  auto shown = ShowUnit(ctx, unit);
  if (!shown) {
    // Without systemd's word the unit may still run: its files stay, so it
    // stays visible to every listing and a later stop can retry. What the
    // pass saw of it is in doubt now.
    ChangeView(true, [](std::vector<systemd::UnitState>&) {});
    return Wrap(shown.error(), "stop unit " + unit);
  }
  if (*shown && (*shown)->Running()) {
    NoteShown(**shown, true);
    return Fail(
        fmt::format("stop unit {}: still {} after stop ({})", unit, (*shown)->active_state,
                    stopped ? std::string("stop reported success") : stopped.error().Message()));
  }
  // Files go only after the unit is known not to run. NoteGone follows their removal, so a unit
  // whose files remain is not noted as gone.
  if (auto s = RemoveInstanceFiles(unit); !s) {
    if (*shown) NoteShown(**shown, true);
    return Wrap(s.error(), "remove instance files of " + unit);
  }
  NoteGone(unit);
  return {};
}

// Works in two rounds: first the units that systemd lists for the slug, then each slot's instance
// that still has files. Errors are collected, so one failure does not end the cleanup.
Status SystemdNodeRunner::Stop(const Context& ctx, const std::string& slug) {
  // Also asked by API requests, during a pass too: what runs now is stopped.
  auto units = ListFresh(ctx, UnitGlob());
  if (!units) return Fail(units.error());
  ErrorList errs;
  std::set<std::string> stopped;
  for (const auto& u : *units) {
    if (u.meta.slug != slug) continue;
    errs.Add(StopUnit(ctx, u.name));
    // Noted even when the stop failed, so the second round does not try the same unit again.
    stopped.insert(u.name);
  }
  // A stop cut short (the daemon killed between systemd letting the unit go
  // and the removal of its files) leaves the tenant's secrets in files that
  // no listing finds again: systemd forgets a stopped unit, and a unit
  // without its metadata file is none of the runner's. Every slot of the
  // slug's instance is visited for what is left of it.
  const std::string instance = naming::WorkloadInstance(slug);
  for (const auto& slot : kSlots) {
    auto tmpl = Template("tenant", slot);
    if (!tmpl) {
      errs.Add(tmpl.error());
      continue;
    }
    const std::string unit = systemd::InstanceUnit(tmpl->first, instance);
    if (stopped.count(unit) || !HasInstanceFiles(unit)) continue;
    // Metadata that names another slug protects that slug's files. Metadata that cannot be read
    // does not, because the leftovers of a stop cut short may lack it.
    if (auto meta = ReadMeta(unit); meta && meta->slug != slug) continue;
    errs.Add(StopUnit(ctx, unit));
  }
  {
    // A stopped tenant's candidate must not answer for a unit that is gone.
    std::lock_guard lock(mu_);
    std::erase_if(pending_, [&](const auto& kv) { return kv.second.slug == slug; });
  }
  return errs.Result();
}

Status SystemdNodeRunner::Prune(const Context& ctx,
                                const std::map<std::string, std::string>& keep) {
  {
    // What the pass started or stopped is seen as systemd reports it now
    // before anything is stopped or any release removed for good; the
    // release trees a later start resolves are checked again.
    std::lock_guard lock(mu_);
    if (view_.changed) {
      view_.units.reset();
      view_.globs.clear();
    }
    view_.releases.clear();
  }
  auto units = ListUnits(ctx);
  if (!units) return Fail(units.error());
  ErrorList errs;
  std::unordered_set<std::string> digests;
  for (const auto& u : *units) {
    // Units without a tenant, such as services, are not stopped here. Their digests are gathered
    // from the wider listing below.
    if (u.meta.tenant_id.empty()) continue;
    auto k = keep.find(u.meta.tenant_id);
    if (k != keep.end() && k->second == u.meta.Endpoint()) {
      digests.insert(u.meta.digest);
      continue;
    }
    if (auto s = StopUnit(ctx, u.name); !s) {
      errs.Add(s.error());
      // A unit that could not be stopped may still run from its release, so that release is kept.
      digests.insert(u.meta.digest);
    }
  }
  auto all = ListUnitsMatching(ctx, AllUnitGlob());
  // Without this listing the releases used by units without a tenant are unknown, so the method
  // returns before it removes any release.
  if (!all) {
    errs.Add(all.error());
    return errs.Result();
  }
  for (const auto& u : *all) {
    if (u.Running() && u.meta.tenant_id.empty() && !u.meta.digest.empty()) {
      digests.insert(u.meta.digest);
    }
  }
  digests.erase("");
  if (auto pruned = s_.Store.Prune(digests); !pruned.status) {
    errs.Add(pruned.status.error().Wrap("prune releases"));
  }
  {
    std::lock_guard lock(mu_);
    // Kept tenants no longer need their candidate: Endpoint and Observation now answer from the
    // running unit.
    for (const auto& [id, endpoint] : keep) pending_.erase(id);
  }
  // Written last, so that the targets reflect the stops above, and written even if some of them
  // failed.
  errs.Add(WriteMetricsTargets(ctx));
  return errs.Result();
}

Result<std::vector<metrics::ContainerStatus>> SystemdNodeRunner::ManagedContainers(
    const Context& ctx) {
  // A scrape during a pass reports the host as it is, not as the pass saw it.
  auto units = ListFresh(ctx, UnitGlob());
  if (!units) return Fail(units.error());
  std::vector<metrics::ContainerStatus> out;
  for (const auto& u : *units) {
    // The sub-state is preferred because it says more: a unit that is "active" and "running" is
    // reported as "running".
    out.push_back({u.meta.slug.empty() ? "unknown" : u.meta.slug, u.meta.kind,
                   u.sub_state.empty() ? u.active_state : u.sub_state, u.restarts});
  }
  return out;
}

// Leaves out units that are not running, have no metrics port, or lack a kind or a name to label
// them with.
std::vector<WorkloadTarget> WorkloadTargets(const std::vector<systemd::UnitState>& units) {
  std::vector<WorkloadTarget> out;
  for (const auto& u : units) {
    if (!u.Running() || u.meta.metrics_port < 1) continue;
    const std::string& slug = u.meta.slug.empty() ? u.meta.service : u.meta.slug;
    if (slug.empty() || u.meta.kind.empty()) continue;
    out.push_back({"127.0.0.1:" + std::to_string(u.meta.metrics_port), u.meta.kind, slug});
  }
  // A fixed order makes the same units yield the same file however they were listed. Targets
  // compare as text, so port 10000 sorts before port 9000.
  std::sort(out.begin(), out.end(), [](const WorkloadTarget& a, const WorkloadTarget& b) {
    return std::tie(a.slug, a.target) < std::tie(b.slug, b.target);
  });
  return out;
}

// Builds the JSON by hand and leaves the quoting and escaping of values to AppendJsonString. No
// targets still gives a valid empty array.
std::string RenderWorkloadTargets(const std::vector<WorkloadTarget>& targets) {
  if (targets.empty()) return "[]\n";
  auto str = [](std::string_view s) {
    std::string out;
    AppendJsonString(out, s);
    return out;
  };
  std::string out = "[\n";
  for (size_t i = 0; i < targets.size(); i++) {
    const auto& t = targets[i];
    out += "  {\n    \"targets\": [\n      " + str(t.target) + "\n    ],\n";
    out += "    \"labels\": {\n      \"kind\": " + str(t.kind) +
           ",\n      \"slug\": " + str(t.slug) + "\n    }\n  }";
    // JSON allows no comma after the last element.
    out += i + 1 < targets.size() ? ",\n" : "\n";
  }
  return out + "]\n";
}

// Writes a temporary file beside the target and renames it over the path, so a reader finds either
// the old list or the new one, not half of one. An empty path turns the output off.
Status SystemdNodeRunner::WriteMetricsTargets(const Context& ctx) {
  const std::string path = s_.MetricsTargetsPath;
  if (path.empty()) return {};
  auto units = ListUnitsMatching(ctx, AllUnitGlob());
  if (!units) return Fail(units.error());
  const std::string text = RenderWorkloadTargets(WorkloadTargets(*units));
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto dir = fs::path(path).parent_path();
  // A bare file name has no parent directory, so there is nothing to create.
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Fail("create workload metrics targets directory: " + ec.message());
  }
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check because buffered text may reach the disk only now, and a full disk
    // would show up here.
    out.close();
    if (!out) {
      // The reason is saved before the removal, which may change errno.
      const std::string why = std::strerror(errno);
      fs::remove(tmp, ec);
      return Fail("write workload metrics targets: " + why);
    }
  }
  ::chmod(tmp.c_str(), 0644);
  fs::rename(tmp, path, ec);
  if (ec) {
    // The message is taken first because the removal below reuses ec.
    const std::string why = ec.message();
    fs::remove(tmp, ec);
    return Fail("publish workload metrics targets: " + why);
  }
  return {};
}

}  // namespace steerd::runtime
