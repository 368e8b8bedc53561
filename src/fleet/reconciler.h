#pragma once

// Keeps every active node converged to its plan: the fleet pass run as the
// node_apply job, the offboarding of a node, and the edge's platform routes.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "db/queries.h"
#include "dbx/pool.h"
#include "fleet/plan.h"
#include "hostfiles/bundle.h"
#include "jobs/insert.h"
#include "jobs/job.h"
#include "ssh/session.h"

namespace steerd::fleet {

inline constexpr std::string_view kNodeApplyKind = "node_apply";
inline constexpr std::string_view kNodesQueue = "nodes";

// A fleet pass; no arguments.
struct NodeApplyArgs {
  std::string_view Kind() const { return kNodeApplyKind; }
  std::string ToJSON() const { return "{}"; }
  static Result<NodeApplyArgs> FromJSON(std::string_view json);
  // One at a time, queued or running, whatever asked for it; a failed pass is
  // not retried, the next periodic one starts afresh.
  jobs::InsertOpts InsertOpts() const;
};

struct OffboardOutcome {
  bool RemoteTeardown = false;
  std::string RemoteError;  // empty on success
};

// The SSH destination of a node row: its one jump host loaded by id, whose
// own jump host is not followed.
Result<ssh::Target> TargetFor(const Context& ctx, db::Queries& q, const db::Node& node);

class NodeReconciler;

class NodeApplyWorker : public jobs::Worker<NodeApplyArgs> {
 public:
  explicit NodeApplyWorker(std::shared_ptr<NodeReconciler> r) : r_(std::move(r)) {}
  Status Work(const Context& ctx, const jobs::Job<NodeApplyArgs>& job) override;

 private:
  std::shared_ptr<NodeReconciler> r_;
};

// Holds nothing between passes but its settings; passes run on the single
// worker of the nodes queue, offboarding on the API's request task.
class NodeReconciler : public std::enable_shared_from_this<NodeReconciler> {
 public:
  // Without a pool no pass is queued after an offboarding; without a bundle
  // the bundle hash is empty.
  static std::shared_ptr<NodeReconciler> New(std::shared_ptr<dbx::Pool> db, db::Queries q,
                                             std::shared_ptr<ssh::NodeDialer> dialer,
                                             const hostfiles::Tree* bundle, NodeConfig cfg);

  // One fleet pass.
  Status Step(const Context& ctx);
  Result<OffboardOutcome> Offboard(const Context& ctx, const std::string& node_id);
  // The edge's routes to platform services on nodes.
  Result<std::vector<db::TenantRoute>> PlatformRoutes(const Context& ctx);

  std::shared_ptr<jobs::Worker<NodeApplyArgs>> Worker();
  jobs::PeriodicJob PeriodicJob(Duration interval) const;

  const NodeConfig& config() const { return cfg_; }

 private:
  NodeReconciler(std::shared_ptr<dbx::Pool> db, db::Queries q,
                 std::shared_ptr<ssh::NodeDialer> dialer, const hostfiles::Tree* bundle,
                 NodeConfig cfg);

  Status AssignTunnelIPs(const Context& ctx, const std::vector<db::Node>& nodes);
  Status ApplyNode(const Context& ctx, const std::vector<db::Node>& nodes, db::Node node,
                   const std::string& bundle_hash);
  Result<std::string> RunAction(const Context& ctx, class Host& host, const db::Node& node,
                                const NodeStep& step);
  Status Teardown(const Context& ctx, const db::Node& node);

  std::shared_ptr<dbx::Pool> db_;
  db::Queries q_;
  std::shared_ptr<ssh::NodeDialer> dialer_;
  const hostfiles::Tree* bundle_;
  const NodeConfig cfg_;
  std::shared_ptr<jobs::Inserter> inserter_;
  std::vector<db::Tenant> tenant_peers_;
};

}  // namespace steerd::fleet
