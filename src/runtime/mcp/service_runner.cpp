/*
 * Keeps one suitable systemd unit running for each service: EnsureService reuses an active unit
 * whose digest and fingerprint match the spec, or launches another and waits for it. The
 * fingerprint is stored in the unit's metadata at launch and compared on later calls. A new unit
 * runs beside the old one until PruneService is called with the endpoint to keep.
 */
#include "runtime/mcp/service_runner.h"

#include <fmt/core.h>

#include <filesystem>

#include "artifacts/install.h"
#include "core/quote.h"
#include "core/text.h"
#include "naming/workload_instance.h"

namespace steerd::runtime::mcp {
namespace {

constexpr std::string_view kNoNode = "systemd service runner has no node runner";

// The star spans the slots. Callers still compare the metadata's service with the key, so a
// matching name alone never selects a unit.
std::string ServiceGlob(const SystemdNodeRunner& node, std::string_view key) {
  return node.Prefix() + "-service-*@" + naming::WorkloadInstance(key) + ".service";
}

// The unit's name fills both the container name and the container ID.
reconcile::RuntimeObservation Observed(const std::string& unit, const systemd::UnitMetadata& meta) {
  return {meta.revision, meta.digest, unit, unit, meta.Endpoint()};
}

}  // namespace

Result<std::string> ServiceFingerprint(const SystemdNodeRunner& node, const ServiceSpec& spec) {
  // Port 0 stands in for the real ports, which differ from launch to launch. With those in the
  // hash, a running unit would hardly ever match its own spec.
  auto args = ServiceArgs("127.0.0.1:0", "127.0.0.1:0", spec);
  if (!args) return Fail(args.error());
  // The first slot's template stands for all slots, so the hash does not depend on the slot a unit
  // landed in.
  auto unit = node.Template("service", kSlots[0]);
  if (!unit) return Fail(unit.error());
  return WorkloadRuntimeFingerprint(*args, spec.Env, spec.Config, {unit->second});
}

EnsuredService SystemdServiceRunner::EnsureService(const Context& ctx, const ServiceSpec& spec) {
  if (!node_) return {{}, false, Fail(std::string(kNoNode))};
  if (spec.Port < 1) return {{}, false, Fail("service port must be positive")};
  if (!spec.Binds.empty()) {
    return {{},
            false,
            Fail("service " + Quote(spec.Key) +
                 " asks for bind mounts, which the systemd runtime has no equivalent for")};
  }
  auto fingerprint = ServiceFingerprint(*node_, spec);
  if (!fingerprint) return {{}, false, Fail(fingerprint.error())};
  // The release is resolved before units are listed because its sha256 is one of the things a
  // reusable unit must match.
  auto release =
      artifacts::EnsureRelease(ctx, node_->Releases(), node_->ReleaseStore(), spec.Image);
  if (!release) return {{}, false, Fail(release.error())};
  const std::string& digest = release->release.sha256;

  auto units = node_->ListUnitsMatching(ctx, ServiceGlob(*node_, spec.Key));
  if (!units) return {{}, false, Fail(units.error())};
  // Points into units, which must stay alive and unchanged until Observed has copied from it.
  const systemd::UnitState* best = nullptr;
  for (const auto& u : *units) {  // sorted by name: the first wins a tie
    if (u.active_state != "active" || u.meta.service != spec.Key || u.meta.digest != digest ||
        u.meta.runtime != *fingerprint) {
      continue;
    }
    if (best == nullptr || u.meta.started > best->meta.started) best = &u;
  }
  if (best != nullptr) return {Observed(best->name, best->meta), false, {}};

  auto revision = NewRevisionID();
  if (!revision) return {{}, false, Fail(revision.error())};

  LaunchRequest req;
  req.kind = "service";
  req.instance = naming::WorkloadInstance(spec.Key);
  // A release at /r whose component is "gw" runs /r/bin/gw.
  req.executable =
      (std::filesystem::path(release->path) / "bin" / release->release.component).string();
  req.environment = spec.Env;
  req.configuration = spec.Config;
  req.action = "start service candidate";
  auto& m = req.metadata;
  m.kind = spec.Kind.empty() ? "service" : spec.Kind;
  m.service = spec.Key;
  m.revision = *revision;
  m.digest = digest;
  m.version = release->release.version;
  m.release = release->path;
  m.runtime = *fingerprint;
  const bool with_metrics = !TrimSpace(spec.MetricsFlag).empty();
  // The arguments hold the addresses, so they can be built only in the callback, once the ports
  // are known. Without a metrics flag one port is requested and metrics_port stays 0, which
  // WorkloadTargets takes as nothing to scrape.
  auto launched = node_->LaunchOnFreePorts(
      ctx, req, with_metrics ? 2 : 1, [&spec](LaunchRequest& r, const std::vector<int>& p) {
        const int metrics_port = p.size() > 1 ? p[1] : 0;
        auto args =
            ServiceArgs(ListenAddr(p[0]), metrics_port != 0 ? ListenAddr(metrics_port) : "", spec);
        if (!args) return Status(Fail(args.error()));
        r.arguments = std::move(*args);
        r.metadata.port = p[0];
        r.metadata.metrics_port = metrics_port;
        return Status{};
      });
  if (!launched) return {{}, false, Fail(launched.error())};
  const auto& [unit, meta] = *launched;
  const auto obs = Observed(unit, meta);

  // From here on a failure still returns the observation with Started set, so the manager can
  // record that revision as failed. If the stop fails too, both errors are reported.
  if (auto active = node_->WaitActive(ctx, unit); !active) {
    // The caller's cancellation must not leave a half-started unit behind.
    auto stopped = node_->StopUnit(
        Context::WithTimeout(Context::Background(), std::chrono::seconds(90)), unit);
    if (!stopped) return {obs, true, Fail(Error::Join({active.error(), stopped.error()}))};
    return {obs, true, Fail(active.error())};
  }
  if (logger_) {
    logger_(fmt::format("reconcile: started service candidate {} release={} digest={} endpoint={}",
                        unit, release->release.version, digest, obs.Endpoint));
  }
  return {obs, true, {}};
}

Status SystemdServiceRunner::PruneService(const Context& ctx, const std::string& key,
                                          const std::string& keep) {
  if (!node_) return Fail(std::string(kNoNode));
  auto units = node_->ListUnitsMatching(ctx, ServiceGlob(*node_, key));
  if (!units) return Fail(units.error());
  ErrorList failures;
  // A unit that cannot be stopped does not keep the others from being tried; the failures are
  // returned together.
  for (const auto& u : *units) {
    if (u.meta.service != key || u.meta.Endpoint() == keep) continue;
    failures.Add(node_->StopUnit(ctx, u.name));
  }
  return failures.Result();
}

}  // namespace steerd::runtime::mcp
