#pragma once

// Managed platform services: what a service asks of the workload runtime and
// how its command line is told where to listen.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "reconcile/ports/collaborators.h"

namespace steerd::runtime::mcp {

// A request for one managed service.
struct ServiceSpec {
  std::string Key;    // the units' metadata service; its instance name
  std::string Image;  // the release reference to run
  std::string Kind;   // recorded in the unit metadata; "service" when empty
  int Port = 0;       // must be positive; the real address is a fresh port
  // The command line with the listen (and metrics) flag at placeholders.
  std::vector<std::string> Args;
  std::vector<std::string> Env;    // NAME=value
  std::vector<std::string> Binds;  // must be empty: units have no equivalent
  std::string ListenFlag;          // required
  std::string MetricsFlag;         // empty: no metrics port
  std::string Config;              // INI text; empty: none
};

// What EnsureService reports: the generation that runs (or was started and
// failed), whether it was started by this call, and the failure if any. A
// generation that was started and never became active has been stopped and
// is named so its revision can be recorded as failed.
struct EnsuredService {
  reconcile::RuntimeObservation Observation;
  bool Started = false;
  Status Outcome;
};

// The runtime a service manager needs.
class MCPRuntimeManager {
 public:
  virtual ~MCPRuntimeManager() = default;
  // A generation of the service runs with the service spec's release and runtime.
  virtual EnsuredService EnsureService(const Context& ctx, const ServiceSpec& spec) = 0;
  // Stops every unit of the service whose endpoint differs from keep.
  virtual Status PruneService(const Context& ctx, const std::string& key,
                              const std::string& keep) = 0;
};

// The gateway's database and role.
class MCPDatabaseManager {
 public:
  virtual ~MCPDatabaseManager() = default;
  // The database and role exist with that password; their connection URL.
  virtual Result<std::string> EnsureMCPDatabase(const Context& ctx,
                                                const std::string& password) = 0;
  // Drops the database and role.
  virtual Status ResetMCPDatabase(const Context& ctx) = 0;
};

// Every occurrence of the flag ("--f value" or "--f=value") given the value;
// without one the flag and value are appended. A bare flag standing last is
// copied as it is.
std::vector<std::string> SubstituteFlag(const std::vector<std::string>& args, std::string_view flag,
                                        std::string_view value);

// The service spec's arguments told the listen address and, when the service has a
// metrics flag, the metrics address.
Result<std::vector<std::string>> ServiceArgs(std::string_view listen, std::string_view metrics,
                                             const ServiceSpec& spec);

}  // namespace steerd::runtime::mcp
