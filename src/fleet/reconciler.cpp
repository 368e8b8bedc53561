/*
 * Brings active nodes to their plans over SSH and takes nodes out of the fleet. The queue worker
 * calls Step, which hands out tunnel addresses, reads the rows again and passes the active nodes
 * one by one to ApplyNode. That skips a node whose recorded hash is current and recent; otherwise
 * it dials, runs the plan through RunAction and records the hash last. Tunnel keys returned by the
 * hosts go into the database, from where the plans of other nodes pick them up on a later pass.
 * Offboard marks a node draining, tears it down, marks it offboarded and queues a pass so that its
 * peers drop it.
 */
#include "fleet/reconciler.h"

#include <fmt/format.h>

#include <set>

#include "core/id.h"
#include "core/quote.h"
#include "core/text.h"
#include "core/utf8.h"
#include "fleet/actions.h"
#include "fleet/bundle_tree.h"
#include "fleet/host.h"
#include "fleet/teardown.h"
#include "naming/tunnel.h"

namespace steerd::fleet {
namespace {

std::string ErrorOf(const Status& s) { return s ? "" : s.error().Message(); }

}  // namespace

// The payload is ignored, so a stored job with any content still decodes to a pass.
Result<NodeApplyArgs> NodeApplyArgs::FromJSON(std::string_view) { return NodeApplyArgs{}; }

jobs::InsertOpts NodeApplyArgs::InsertOpts() const {
  return jobs::InsertOpts{std::string(kNodesQueue), 1, jobs::UniqueBy::kKind, 0};
}

Status NodeApplyWorker::Work(const Context& ctx, const jobs::Job<NodeApplyArgs>&) {
  return r_->Step(ctx);
}

// A row without a host key gives an empty HostKey; ApplyNode stores the key presented on the first
// connection.
Result<ssh::Target> TargetFor(const Context& ctx, db::Queries& q, const db::Node& node) {
  ssh::Target t{.Address = node.Address,
                .Port = node.SshPort,
                .User = node.SshUser,
                .HostKey = node.SshHostKey.value_or("")};
  // The jump node is used whatever its status, and failing to load it fails the target instead of
  // falling back to a direct connection.
  if (node.JumpNodeID) {
    auto jump = q.nodes.GetNode(ctx, *node.JumpNodeID);
    if (!jump) return Wrap(jump.error(), fmt::format("load jump host for {}", node.Name));
    t.Jump =
        std::make_shared<const ssh::Target>(ssh::Target{.Address = jump->Address,
                                                        .Port = jump->SshPort,
                                                        .User = jump->SshUser,
                                                        .HostKey = jump->SshHostKey.value_or("")});
  }
  return t;
}

// The inserter is built from the member db_, not the parameter, which has been moved from by then.
// This relies on db_ being declared before inserter_.
NodeReconciler::NodeReconciler(std::shared_ptr<dbx::Pool> db, db::Queries q,
                               std::shared_ptr<ssh::NodeDialer> dialer,
                               const hostfiles::Tree* bundle, NodeConfig cfg)
    : db_(std::move(db)),
      q_(q),
      dialer_(std::move(dialer)),
      bundle_(bundle),
      cfg_(std::move(cfg)),
      inserter_(db_ ? jobs::NewInserter(db_) : nullptr) {}

// Uses new because std::make_shared cannot reach the private constructor. Going through here
// guarantees the shared ownership that Worker needs for shared_from_this.
std::shared_ptr<NodeReconciler> NodeReconciler::New(std::shared_ptr<dbx::Pool> db, db::Queries q,
                                                    std::shared_ptr<ssh::NodeDialer> dialer,
                                                    const hostfiles::Tree* bundle, NodeConfig cfg) {
  return std::shared_ptr<NodeReconciler>(
      new NodeReconciler(std::move(db), q, std::move(dialer), bundle, std::move(cfg)));
}

// The worker shares ownership, so the reconciler lives at least as long as the worker that calls
// it.
std::shared_ptr<jobs::Worker<NodeApplyArgs>> NodeReconciler::Worker() {
  return std::make_shared<NodeApplyWorker>(shared_from_this());
}

jobs::PeriodicJob NodeReconciler::PeriodicJob(Duration interval) const {
  return jobs::Periodic<NodeApplyArgs>(
      interval, [] { return NodeApplyArgs{}; }, true);
}

// Addresses are collected from rows of any status before the first one is allocated, so a draining
// or offboarded node keeps its address out of use while its row holds it.
Status NodeReconciler::AssignTunnelIPs(const Context& ctx, const std::vector<db::Node>& nodes) {
  std::vector<std::string> taken;
  for (const auto& n : nodes) {
    if (n.WgIp) taken.push_back(*n.WgIp);
  }
  for (const auto& n : nodes) {
    if (n.Status != kStatusActive || n.WgIp) continue;
    auto allocated = naming::AllocateTunnelIP(naming::kMeshPrefix, taken);
    if (!allocated)
      return Wrap(allocated.error(), fmt::format("allocate tunnel address for {}", n.Name));
    const std::string ip = std::move(*allocated);
    // The query writes key and address together, so the row's present key is passed along with the
    // new address.
    auto set = q_.nodes.SetNodeWireguard(
        ctx, db::SetNodeWireguardParams{n.ID, n.WgPublicKey, ip, NowMillis()});
    if (!set) return Wrap(set.error(), fmt::format("assign tunnel address to {}", n.Name));
    // Two new nodes can be served in one pass; without this the second would be allocated from a
    // list that lacks the first one's address.
    taken.push_back(ip);
    cfg_.Logf("node reconcile: {} took tunnel address {}", n.Name, ip);
  }
  return {};
}

// A failure before the loop ends the pass, as no plan could be built. Inside the loop a failing
// node is logged, recorded and added to the result, and the next node is still applied.
Status NodeReconciler::Step(const Context& ctx) {
  auto first = q_.nodes.ListNodes(ctx);
  if (!first) return Wrap(first.error(), "list nodes");
  std::string bundle_hash;
  if (bundle_) {
    auto hashed = HashTree(BundleTree(*bundle_));
    if (!hashed) return Wrap(hashed.error(), "hash host assets");
    bundle_hash = *hashed;
  }
  if (auto s = AssignTunnelIPs(ctx, *first); !s) return s;
  // The first listing lacks the addresses just assigned. Planning from it would leave a new node
  // without a mesh step and its peers without its address.
  auto nodes = q_.nodes.ListNodes(ctx);
  if (!nodes) return Wrap(nodes.error(), "list nodes");
  auto tenants = q_.tenants.ListSelfHostedTenants(ctx);
  if (!tenants) return Wrap(tenants.error(), "list self-hosted tenants");
  // Has to be set before the first ApplyNode call, which reads it for the edge's tenant tunnel.
  tenant_peers_ = std::move(*tenants);

  ErrorList errors;
  for (const auto& node : *nodes) {
    if (node.Status != kStatusActive) continue;
    auto applied = ApplyNode(ctx, *nodes, node, bundle_hash);
    if (applied) continue;
    const Error& cause = applied.error();
    errors.Add(cause.Wrap(fmt::format("node {}", node.Name)));
    cfg_.Logf("node reconcile: {}: {}", node.Name, cause.Message());
    auto recorded = q_.nodes.RecordNodeError(
        ctx, db::RecordNodeErrorParams{node.ID, ValidUtf8(cause.Message()), NowMillis()});
    if (!recorded) {
      errors.Add(recorded.error().Wrap(fmt::format("node {}: record error", node.Name)));
    }
  }
  return errors.Result();
}

// The node is a copy, so keys learned on the way update it without touching the list the caller
// iterates. A failing step returns before the hash is recorded, so the next pass runs the plan
// again from its first step; the actions must therefore bear repetition.
Status NodeReconciler::ApplyNode(const Context& ctx, const std::vector<db::Node>& nodes,
                                 db::Node node, const std::string& bundle_hash) {
  const auto plan = PlanFor(PlanInputs{nodes, tenant_peers_, cfg_}, node);
  const std::string hash = PlanHash(bundle_hash, plan, cfg_);
  // Both conditions are needed to skip: the same hash, and a last contact within the interval.
  // With the default of 3,600,000 ms, a node seen 59 minutes ago is skipped, and one seen 60
  // minutes ago is applied again even though nothing changed in its plan.
  if (node.LastAppliedHash && *node.LastAppliedHash == hash && node.LastSeenAt &&
      NowMillis() - *node.LastSeenAt < cfg_.EffectiveForceInterval().count()) {
    return {};
  }
  auto target = TargetFor(ctx, q_, node);
  if (!target) return Fail(target.error());
  auto session = dialer_->Dial(ctx, *target);
  if (!session) return Fail(session.error());
  // Closes the session on each return below. It is declared after the session and before the Host
  // that uses it, so it runs once the Host is gone and while the session still exists.
  struct Closer {
    ssh::NodeSession& s;
    ~Closer() { (void)s.Close(); }
  } closer{**session};

  // On first contact the presented key is stored before any step runs, and failing to store it
  // stops the apply. Later targets carry the stored key.
  const std::string presented = (*session)->PresentedHostKey();
  if (!node.SshHostKey && !presented.empty()) {
    auto pinned =
        q_.nodes.PinNodeHostKey(ctx, db::PinNodeHostKeyParams{node.ID, presented, NowMillis()});
    if (!pinned) return Wrap(pinned.error(), "pin host key");
  }
  Host host(**session);
  for (const auto& step : plan) {
    auto key = RunAction(ctx, host, node, step);
    if (!key) return Wrap(key.error(), step.Action);
    // Only the wireguard action returns a key; the others return an empty string.
    if (key->empty()) continue;
    auto iface = step.Env.find("VYR_WG_IFACE");
    if (iface != step.Env.end() && iface->second == "wg1") {
      // An absent key compares unequal to any value, so the first key is written, while an
      // unchanged one costs no write.
      if (node.TenantWgPublicKey != *key) {
        auto set = q_.nodes.SetNodeTenantWireguard(
            ctx, db::SetNodeTenantWireguardParams{node.ID, *key, NowMillis()});
        if (!set) return Wrap(set.error(), "record tenant tunnel key");
        node.TenantWgPublicKey = *key;
      }
    } else if (node.WgPublicKey != *key) {
      // The address is passed back with the key, because this query sets both.
      auto set = q_.nodes.SetNodeWireguard(
          ctx, db::SetNodeWireguardParams{node.ID, *key, node.WgIp, NowMillis()});
      if (!set) return Wrap(set.error(), "record tunnel key");
      node.WgPublicKey = *key;
    }
  }
  // The hash dates from before the steps ran. The node's own new key does not make it stale, since
  // PeerList leaves the node itself out.
  return q_.nodes.RecordNodeApplied(ctx, db::RecordNodeAppliedParams{node.ID, hash, NowMillis()});
}

// Dispatches on the action name and returns the tunnel public key for wireguard, otherwise an
// empty string. The postgres and backup-tools branches only check the host and change nothing on
// it.
Result<std::string> NodeReconciler::RunAction(const Context& ctx, Host& host, const db::Node& node,
                                              const NodeStep& step) {
  const std::string& a = step.Action;
  if (a == "wireguard") return ApplyWireGuard(ctx, host, cfg_, node.Name, step.Env);
  Status s;
  if (a == "edge") {
    s = ApplyEdge(ctx, host, cfg_, node.Name);
  } else if (a == "postgres") {
    s = host.RunCheck(ctx, Check{.Command = "pg_isready -q"});
    if (!s) return Wrap(s.error(), "postgres does not accept connections");
  } else if (a == "backup-tools") {
    s = host.RequireCommands(ctx, {"restic", "curl", "pg_dump"});
  } else if (a == "observability") {
    // Stands in when there is no bundle; being static, it outlives the call that takes it by
    // reference.
    static const hostfiles::Tree kEmpty;
    s = ApplyObservability(ctx, host, cfg_, bundle_ ? *bundle_ : kEmpty, node.Name, step.Env);
  } else {
    // An action added to PlanFor needs a branch above, or the nodes that get it fail here and are
    // never recorded as applied.
    return Fail(fmt::format("unknown reconcile action {}", Quote(a)));
  }
  if (!s) return Fail(s.error());
  return std::string();
}

Status NodeReconciler::Teardown(const Context& ctx, const db::Node& node) {
  auto target = TargetFor(ctx, q_, node);
  if (!target) return Fail(target.error());
  auto session = dialer_->Dial(ctx, *target);
  if (!session) return Fail(session.error());
  auto out = (*session)->Run(ctx, TeardownCommand(node.Roles));
  auto closed = (*session)->Close();
  // The session is closed whether or not the command succeeded, but the command's error comes
  // first; a close error is reported only after a successful teardown.
  if (!out.status) return out.status;
  return closed;
}

// Can be repeated: an offboarded node returns at once with a default outcome, without contacting
// the host, and a draining one has its teardown run again. A failed teardown alone does not fail
// the call; the node still becomes offboarded and the outcome carries the error.
Result<OffboardOutcome> NodeReconciler::Offboard(const Context& ctx, const std::string& node_id) {
  auto node = q_.nodes.GetNode(ctx, node_id);
  if (!node) return Wrap(node.error(), "load node");
  if (node->Status == kStatusOffboarded) return OffboardOutcome{};
  // Draining comes before the teardown so that a pass listing the nodes from now on leaves this
  // one out and does not set up again what is being removed.
  if (node->Status != kStatusDraining) {
    auto set = q_.nodes.SetNodeStatus(
        ctx, db::SetNodeStatusParams{node->ID, std::string(kStatusDraining), NowMillis()});
    if (!set) return Wrap(set.error(), fmt::format("mark {} draining", node->Name));
  }
  OffboardOutcome outcome;
  auto torn = Teardown(ctx, *node);
  outcome.RemoteTeardown = static_cast<bool>(torn);
  outcome.RemoteError = ErrorOf(torn);
  // A local failure after the teardown must not hide what happened on the
  // host: the operator needs both to decide what to repeat.
  ErrorList failed;
  if (!torn) {
    cfg_.Logf("node offboard: {} could not be torn down remotely: {}", node->Name,
              outcome.RemoteError);
    failed.Add(torn.error().Wrap(fmt::format("{} could not be torn down remotely", node->Name)));
    auto recorded = q_.nodes.RecordNodeError(
        ctx, db::RecordNodeErrorParams{node->ID, ValidUtf8(outcome.RemoteError), NowMillis()});
    // With neither the teardown done nor its failure recorded, the node is left draining, so a
    // further call tries again.
    if (!recorded) {
      failed.Add(recorded.error().Wrap(fmt::format("record teardown failure for {}", node->Name)));
      return Fail(failed.Result().error());
    }
  }
  auto set = q_.nodes.SetNodeStatus(
      ctx, db::SetNodeStatusParams{node->ID, std::string(kStatusOffboarded), NowMillis()});
  if (!set) {
    // If the teardown failed as well, the list already holds that error and both are returned.
    failed.Add(set.error().Wrap(fmt::format("mark {} offboarded", node->Name)));
    return Fail(failed.Result().error());
  }
  // The remaining nodes still have this one as a peer until a pass applies plans without it. A
  // failure to queue is only logged, because the node is already offboarded and a periodic pass
  // does the same work.
  if (inserter_) {
    auto queued = inserter_->Insert(ctx, NodeApplyArgs{});
    if (!queued) {
      cfg_.Logf("node offboard: queueing the fleet pass after {}: {}", node->Name,
                queued.error().Message());
    }
  }
  return outcome;
}

// The rows are read on each call, so a Grafana node that leaves the active status loses its route
// with the next one.
Result<std::vector<db::TenantRoute>> NodeReconciler::PlatformRoutes(const Context& ctx) {
  auto nodes = q_.nodes.ListNodes(ctx);
  if (!nodes) return Fail(nodes.error());
  return GrafanaRoutes(*nodes, cfg_);
}

}  // namespace steerd::fleet
