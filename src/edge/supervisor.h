#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "edge/netcup.h"
#include "edge/probe.h"
#include "edge/reloader.h"

namespace steerd::edge {

// One edge unit as the systemd manager lists it, with the service and
// runtime fingerprint read from the metadata in its description.
struct ListedUnit {
  std::string Name;
  std::string ActiveState;
  std::string Service;
  std::string Runtime;

  bool operator==(const ListedUnit&) const = default;
};

// What the supervisor needs of the host's systemd manager. The listing and
// the state query address the manager of the configured scope themselves;
// Run executes systemctl or systemd-run with exactly the arguments given.
class UnitManager {
 public:
  virtual ~UnitManager() = default;
  // The units matching the pattern, sorted by name.
  virtual Result<std::vector<ListedUnit>> List(const Context& ctx, const std::string& pattern) = 0;
  // The unit's active state; nothing when the manager knows no such unit.
  virtual Result<std::optional<std::string>> ActiveState(const Context& ctx,
                                                         const std::string& unit) = 0;
  virtual Status Run(const Context& ctx, const std::string& program,
                     const std::vector<std::string>& args) = 0;
};

struct CaddySupervisorOptions {
  std::shared_ptr<UnitManager> Units;
  std::string Scope;        // "user" means the user manager
  std::string UnitPrefix;   // blank means "vyr"
  std::string Binary;       // blank means "caddy"
  std::string Dir;          // the edge's storage root; blank turns supervision off
  std::string ConfigPath;   // blank means "caddy.json" in Dir
  std::string AdminSocket;  // blank means "admin.sock" in Dir
  // The DNS provider's settings. When complete they reach the edge through
  // an environment file of the daemon's own user, never a command line.
  NetcupCredentials Dns;
  // Keys the digest of those settings in the fingerprint, which every local
  // user can read in the unit's description.
  std::string FingerprintKey;
  LineLogger Logger;
  // How long a new unit may take to become active, and how often it is
  // asked meanwhile.
  Duration StartTimeout = std::chrono::seconds(30);
  Duration Poll = std::chrono::milliseconds(250);
};

// Keeps exactly one edge process running as a transient unit whose
// description carries the fingerprint of its command and properties; a unit
// of another fingerprint is replaced.
class CaddySupervisor final : public EdgeSupervisor {
 public:
  explicit CaddySupervisor(CaddySupervisorOptions options) : o_(std::move(options)) {}

  Status Ensure(const Context& ctx) override;
  bool Enabled() const;

  // The edge's command and unit properties, and their fingerprint, which
  // also covers the DNS provider's settings the edge receives.
  std::vector<std::string> Command() const;
  std::vector<std::string> UnitProperties() const;
  std::string Fingerprint() const;
  // The edge's environment file: "credentials/caddy.env" in Dir.
  std::string CredentialsFile() const;

 private:
  Status Seed() const;
  // Keeps the environment file an owner-only file holding the settings when
  // they are complete, and removes it otherwise; logs what it changed.
  Status SyncCredentials() const;
  Status Stop(const Context& ctx, const std::string& unit) const;
  Status WaitActive(const Context& ctx, const std::string& unit) const;
  std::vector<std::string> Systemctl(std::vector<std::string> args) const;

  std::string DirPath() const;
  std::string ConfigFile() const;
  std::string Socket() const;
  std::string Program() const;
  std::string Stem() const;

  CaddySupervisorOptions o_;
};

}  // namespace steerd::edge
