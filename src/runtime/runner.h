#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "artifacts/install.h"
#include "artifacts/resolver.h"
#include "artifacts/store.h"
#include "core/context.h"
#include "core/error.h"
#include "metrics/sources.h"
#include "reconcile/ports/collaborators.h"
#include "runtime/systemd/command.h"
#include "runtime/systemd/managed_units.h"
#include "runtime/systemd/metadata.h"
#include "runtime/systemd/units.h"
#include "runtime/workload_config.h"

namespace steerd::runtime {

// The generation a tenant started last, answering for it until a prune
// settles it.
struct RuntimeCandidate {
  std::string tenant_id;
  std::string slug;
  std::string revision_id;
  std::string container;
  std::string container_id;
  std::string image_id;
  std::string endpoint;
};

// What launch starts: one instance of a template kind.
struct LaunchRequest {
  std::string kind;
  std::string instance;
  std::string executable;
  systemd::UnitMetadata metadata;
  std::vector<std::string> environment;
  std::string configuration;  // empty: no INI argument
  std::vector<std::string> arguments;
  std::string action;  // opens the failure messages
};

// How a launch whose start failed ended: a start that retries on other ports
// must know the failed unit is gone, so that only another process can hold
// its ports.
struct LaunchFailure {
  std::string unit;
  bool start_failed_unit_gone = false;
};

// One element of the metrics targets file.
struct WorkloadTarget {
  std::string target;  // 127.0.0.1:<metrics port>
  std::string kind;
  std::string slug;
  bool operator==(const WorkloadTarget&) const = default;
};

// Runs every tenant workload as an instance of a systemd template unit in one
// of three slots, on loopback ports, with an environment, an INI and a
// metadata file of its own. All durable state is on the host; memory holds
// only the pending candidates, the port cursor and the host check's outcome.
class SystemdNodeRunner : public reconcile::NodeRunner, public metrics::ContainerSource {
 public:
  struct Settings {
    std::shared_ptr<systemd::Commander> Commander;
    std::shared_ptr<const artifacts::ReleaseResolver> Releases;
    artifacts::Store Store;
    systemd::SystemdScope Scope;
    std::string Prefix;
    std::string StateRoot;
    std::string SystemUnitDir;
    std::chrono::nanoseconds ReadyTimeout{};
    std::string SeedScale;
    std::string SignDir;
    std::string AddressDatasetDir;
    WorkloadAI AI;
    std::vector<std::string> ExtraEnv;
    KeyValues ExtraConfig;
    int PortRangeLow = 0;
    int PortRangeHigh = 0;
    std::string MetricsTargetsPath;
    std::function<void(std::string_view line)> Logger;
    // Where the host's protection settings are read; blank: /proc/sys/fs.
    std::string ProcSysFs;
    // The user scope's state base as the user manager resolves a unit's
    // StateDirectory=; blank: the XDG state home.
    std::string UserStateDirectoryBase;
    // When valid and UserStateDirectoryBase is blank: that base as a probe
    // under way will answer it (blank: the XDG state home); the first use of
    // the blob root waits for it.
    std::shared_future<std::string> UserStateDirectoryBaseLater;
  };

  explicit SystemdNodeRunner(Settings s);

  // reconcile::NodeRunner
  Result<reconcile::RuntimeObservation> ActiveObservation(const Context& ctx,
                                                          const std::string& tenant_id,
                                                          const std::string& revision_id) override;
  Result<std::string> Endpoint(const Context& ctx, const std::string& tenant_id,
                               const std::string& slug) override;
  Result<reconcile::RuntimeObservation> Observation(const Context& ctx,
                                                    const std::string& tenant_id,
                                                    const std::string& slug) override;
  Status Prune(const Context& ctx, const std::map<std::string, std::string>& keep) override;
  Status Seed(const Context& ctx, const std::string& slug) override;
  Result<std::string> StartTenant(const Context& ctx, const reconcile::TenantSpec& spec) override;
  Status Stop(const Context& ctx, const std::string& slug) override;
  Result<bool> TenantOnImage(const Context& ctx, const reconcile::TenantSpec& spec) override;
  Status WaitReady(const Context& ctx, const std::string& slug) override;
  void BeginPass() override;
  void EndPass() override;

  // metrics::ContainerSource
  Result<std::vector<metrics::ContainerStatus>> ManagedContainers(const Context& ctx) override;

  // The API's local supervisor: the units with a metadata file of this
  // runner, a restart of one of them, and a unit's journal.
  Result<std::vector<systemd::ManagedUnit>> ManagedUnits(const Context& ctx) const;
  Result<std::optional<systemd::ManagedUnit>> RestartManagedUnit(const Context& ctx,
                                                                 const std::string& unit) const;
  Result<std::string> UnitJournal(const Context& ctx, const std::string& unit, int lines,
                                  std::string_view since) const;

  // Empties the tenant's blob directory through the purge unit.
  Status PurgeStorage(const Context& ctx, const std::string& slug);

  // The release sources managed services install from too.
  const artifacts::ReleaseResolver* Releases() const { return s_.Releases.get(); }
  const artifacts::Store& ReleaseStore() const { return s_.Store; }

  // Layout.
  std::string BlobRoot() const;
  const std::vector<std::string>& OperatorWorkloadEnv() const { return s_.ExtraEnv; }
  bool UserScope() const;
  std::string Prefix() const;
  std::string CredentialsDir() const;
  std::string TemplateDir() const;
  std::string EnvPath(std::string_view unit) const;
  std::string IniPath(std::string_view unit) const;
  std::string MetaPath(std::string_view unit) const;
  std::string ConfigArg(std::string_view unit) const;

  // The installed name and body of a kind's template for a slot ("" for
  // the purge template).
  Result<std::pair<std::string, std::string>> Template(std::string_view kind,
                                                       std::string_view slot) const;
  std::string UserScopeUnit(std::string_view body) const;
  Status EnsureTemplate(const Context& ctx, const std::string& name, const std::string& body);
  Status CheckHost();
  Result<std::string> FreeSlot(const Context& ctx, std::string_view kind,
                               std::string_view instance);
  Status RemoveInstanceFiles(std::string_view unit) const;
  // Whether any of the unit's environment, INI and metadata files is there.
  bool HasInstanceFiles(std::string_view unit) const;
  std::optional<systemd::UnitMetadata> ReadMeta(std::string_view unit) const;

  // Configuration of a tenant's workload.
  WorkloadConfig ConfigFor(const reconcile::TenantSpec& spec) const;
  Result<std::string> RuntimeFingerprint(const reconcile::TenantSpec& spec) const;

  // Starting. A failed launch describes its end in failure, when given.
  Result<std::pair<std::string, systemd::UnitMetadata>> Launch(const Context& ctx,
                                                               const LaunchRequest& req,
                                                               LaunchFailure* failure = nullptr);
  Result<int> AllocatePort(const Context& ctx);
  // Launches on `ports` freshly allocated loopback ports, which `place` puts
  // into the request (arguments and metadata). A start that failed because
  // another process took one of them in between is tried again on others.
  using PortPlacer = std::function<Status(LaunchRequest&, const std::vector<int>&)>;
  Result<std::pair<std::string, systemd::UnitMetadata>> LaunchOnFreePorts(const Context& ctx,
                                                                          LaunchRequest& req,
                                                                          int ports,
                                                                          const PortPlacer& place);
  std::optional<RuntimeCandidate> Candidate(const std::string& tenant_id);

  // Observing and stopping. During a pass the units come from its
  // observation.
  Result<std::vector<systemd::UnitState>> ListUnitsMatching(const Context& ctx,
                                                            std::string_view glob) const;
  Result<std::vector<systemd::UnitState>> ListUnits(const Context& ctx) const;
  Status StopUnit(const Context& ctx, const std::string& unit);
  Status WaitActive(const Context& ctx, const std::string& unit);
  Status WriteMetricsTargets(const Context& ctx);

 private:
  using Units = std::shared_ptr<const std::vector<systemd::UnitState>>;

  // What one pass has observed, under mu_: every unit of the runner, listed
  // when first needed and then changed only by what the runner itself does,
  // and the releases the pass's image references resolved to.
  struct PassView {
    bool open = false;
    Units units;                                      // null until first needed
    std::map<std::string, Units, std::less<>> globs;  // the units of each glob asked for
    bool changed = false;                             // units started or stopped since the listing
    std::map<std::string, artifacts::Installed> releases;
  };

  std::string StateBase() const;
  std::string StateRoot() const;
  std::string AllUnitGlob() const;
  std::string UnitGlob() const;
  std::chrono::nanoseconds ReadyTimeout() const;
  systemd::Command ManagerCmd(std::vector<std::string> args) const;
  Result<std::string> Run(const Context& ctx, const systemd::Command& cmd) const;
  Result<std::optional<systemd::UnitState>> ShowUnit(const Context& ctx,
                                                     std::string_view unit) const;
  Result<std::vector<systemd::UnitState>> ListFresh(const Context& ctx,
                                                    std::string_view glob) const;
  // The units of the glob; inside a pass from its observation.
  Result<Units> UnitsMatching(const Context& ctx, std::string_view glob) const;
  Result<Units> PassUnits(const Context& ctx) const;
  // Keep the pass's observation in step with the runner's own doing: a unit
  // it started, a unit's state as it last showed it (after a stop or not),
  // a unit stopped and gone with its files.
  void NoteStarted(const std::string& unit, const systemd::UnitMetadata& meta) const;
  void NoteShown(const systemd::UnitState& shown, bool stopped) const;
  void NoteGone(const std::string& unit) const;
  void ChangeView(bool started_or_stopped,
                  const std::function<void(std::vector<systemd::UnitState>&)>& edit) const;
  Result<artifacts::Installed> Release(const Context& ctx, const std::string& reference);
  Result<std::optional<systemd::UnitState>> NewestFor(
      const Context& ctx, const std::function<bool(const systemd::UnitMetadata&)>& match) const;
  void Log(std::string_view line) const;
  systemd::ManagedUnitSupervisor Supervisor() const;

  Settings s_;
  mutable std::mutex mu_;
  mutable PassView view_;
  mutable uint64_t view_epoch_ = 0;  // bumped by every change of view_
  std::map<std::string, RuntimeCandidate> pending_;
  int cursor_ = 0;
  std::once_flag host_once_;
  std::optional<Error> host_err_;
};

// Where the user manager puts a unit's StateDirectory=, asked of the manager
// itself: systemd releases differ (some use the configuration home).
Result<std::string> ProbeUserStateDirectoryBase(const Context& ctx, systemd::Commander* commander,
                                                std::string_view prefix);

// The elements of the metrics targets file, sorted.
std::vector<WorkloadTarget> WorkloadTargets(const std::vector<systemd::UnitState>& units);
// The file's text: an indented JSON array and a line feed.
std::string RenderWorkloadTargets(const std::vector<WorkloadTarget>& targets);

// Two bodies equal once host tooling's PATH lines are dropped.
bool UnitBodyMatches(std::string_view installed, std::string_view wanted);
std::string StripNixPath(std::string_view body);

// A generation's revision: a random (version 4) UUID in canonical text.
Result<std::string> NewRevisionID();

inline constexpr std::string_view kHostHint = "apply the host's Nix configuration from ops/nix";
inline const std::vector<std::string> kSlots = {"a", "b", "c"};

}  // namespace steerd::runtime
