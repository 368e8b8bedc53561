#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/queries.h"
#include "edge/admin.h"
#include "edge/plan.h"
#include "edge/probe.h"
#include "reconcile/ports/collaborators.h"

namespace steerd::edge {

// Keeps the edge process itself running; asked at the start of every sync.
class EdgeSupervisor {
 public:
  virtual ~EdgeSupervisor() = default;
  virtual Status Ensure(const Context& ctx) = 0;
};

// Further platform routes beside the tenant and service routes.
using ExtraRoutes = std::function<Result<std::vector<db::TenantRoute>>(const Context& ctx)>;

struct CaddyReloaderOptions {
  // Without a query object no route is read: only an empty plan is possible.
  std::optional<db::Queries> Q;
  EdgeControl Control;
  EdgePorts Ports;
  EdgeTimeouts Timeouts;
  std::string BaseHost;
  CaddyIssuer Issuer;
  // The edge's admin socket; blank turns the reloader off.
  std::string AdminSocket;
  std::string StorageDir;
  // Where the last loaded document is kept; blank keeps no copy.
  std::string ConfigPath;
  // Made from AdminSocket on the first load when absent.
  std::shared_ptr<CaddyAdmin> Admin;
  std::shared_ptr<EdgeSupervisor> Supervisor;
  ExtraRoutes Extra;
  EdgeProbeOptions Probe;
  LineLogger Logger;
};

// Keeps the configuration the edge runs equal to the plan of the active
// routes, loading it only when it changed.
class CaddyReloader final : public reconcile::EdgeSyncer {
 public:
  explicit CaddyReloader(CaddyReloaderOptions options);

  // Supervises the edge, gathers the routes, plans, loads the document when
  // it differs from the one last loaded and then probes when a sweep is due;
  // a loaded document is also kept at ConfigPath.
  Status Sync(const Context& ctx) override;
  // Returns once the edge serves the host's liveness path.
  Status AwaitRoute(const Context& ctx, const std::string& host) override;

  // Tenant routes, then service routes, then the extra routes.
  Result<std::vector<db::TenantRoute>> Routes(const Context& ctx);

 private:
  // Loads the document unless it is the one last loaded; routes counts the
  // selected routes for the log line.
  Status Load(const Context& ctx, const std::string& document, size_t routes);
  Status Remember(const std::string& document) const;

  CaddyReloaderOptions o_;
  EdgeProbe probe_;
  std::mutex mu_;
  std::string applied_;  // guarded by mu_
};

}  // namespace steerd::edge
