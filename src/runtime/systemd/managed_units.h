#pragma once

// The operators' view of the units the platform runs: listing the control
// host's managed units, restarting one, reading its journal, and the checks
// and parsing the API uses for units on remote nodes too.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "runtime/systemd/command.h"
#include "runtime/systemd/metadata.h"
#include "runtime/systemd/timestamp.h"

namespace steerd::runtime::systemd {

inline constexpr std::string_view kDefaultWorkloadPrefix = "vyr";

// The trimmed prefix, or "vyr" when it is blank. Managed units are named
// with it followed by "-".
std::string WorkloadPrefix(std::string_view prefix);

// WorkloadPrefix(prefix) + "-*.service".
std::string ManagedUnitGlob(std::string_view prefix);

// The check every operator-given unit name passes before a restart or a
// journal read: a .service unit of this control plane's prefix made of the
// characters systemd allows, without "..".
Status ValidateManagedUnitName(std::string_view prefix, std::string_view name);

// One unit as the API reports it.
struct ManagedUnit {
  std::string Name;
  std::string Kind;  // "service" when the metadata names one, else "tenant"
  std::string TenantID;
  std::string Slug;
  std::string Service;
  std::string Revision;
  std::string Version;
  std::string Endpoint;  // "127.0.0.1:<port>" when the metadata has a port
  std::string ActiveState;
  std::string SubState;
  int Restarts = 0;
  Instant Since{};  // the epoch when nothing says when it became active
  bool Running = false;

  bool operator==(const ManagedUnit&) const = default;
};

// The metadata of a unit this control plane launched, or nothing.
using MetadataLookup = std::function<std::optional<UnitMetadata>(std::string_view unit)>;

// The arguments of a show query of the named units (after "systemctl" and,
// in the user scope, "--user"); the fleet runs the same query on nodes.
std::vector<std::string> ManagedUnitShowArgs(const std::vector<std::string>& names);

// Reads show output, one record per block with an Id, in block order. With a
// lookup only units it knows are reported, with their metadata; without one
// every unit is, with the metadata its description carries, if any. Never
// fails: what it cannot read it skips or leaves at zero.
std::vector<ManagedUnit> ParseUnitShow(std::string_view output, const MetadataLookup& lookup);

// The control host's managed units, as the API's local supervisor.
class ManagedUnitSupervisor {
 public:
  struct Options {
    Commander* commander = nullptr;  // outlives the supervisor
    SystemdScope scope;
    std::string prefix;
    // The metadata files of the runner; only units it knows are reported
    // and restarted.
    MetadataLookup lookup;
  };

  explicit ManagedUnitSupervisor(Options options) : o_(std::move(options)) {}

  // The managed units with metadata, sorted by name.
  Result<std::vector<ManagedUnit>> ManagedUnits(const Context& ctx) const;

  // Restarts a unit this runner launched and reports it afresh; nothing
  // (and no restart) for a unit it does not know. A storage purge unit is
  // refused: running it again would empty a tenant's storage.
  Result<std::optional<ManagedUnit>> RestartManagedUnit(const Context& ctx,
                                                        const std::string& unit) const;

  // The unit's last lines of journal, since a journalctl time expression
  // when one is given. The caller validates all three.
  Result<std::string> UnitJournal(const Context& ctx, const std::string& unit, int lines,
                                  std::string_view since) const;

 private:
  Result<std::vector<ManagedUnit>> Show(const Context& ctx,
                                        const std::vector<std::string>& names) const;

  Options o_;
};

}  // namespace steerd::runtime::systemd
