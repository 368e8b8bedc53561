/*
 * Carries out operations on node records by passing each one to a single query on the shared query
 * object. No state is kept between calls, and query results and errors go back as they come.
 * Writes that alter or add a record stamp it with the current time in milliseconds.
 */
#include "fleet/nodes.h"

#include "core/id.h"
#include "fleet/plan.h"
#include "fleet/reconciler.h"

namespace steerd::fleet {

Result<std::vector<db::Node>> Nodes::List(const Context& ctx) { return q_.nodes.ListNodes(ctx); }

Result<db::Node> Nodes::Get(const Context& ctx, const std::string& id) {
  return q_.nodes.GetNode(ctx, id);
}

Result<db::Node> Nodes::GetByName(const Context& ctx, const std::string& name) {
  return q_.nodes.GetNodeByName(ctx, name);
}

// The id, pending status and creation time are set here, so a caller cannot choose them.
Result<db::Node> Nodes::Create(const Context& ctx, const NewNode& in) {
  db::CreateNodeParams p;
  p.ID = NewID();
  p.Name = in.Name;
  p.Address = in.Address;
  p.SshUser = in.SshUser;
  p.SshPort = in.SshPort;
  p.Roles = in.Roles;
  p.Status = std::string(kStatusPending);
  p.CreatedAt = NowMillis();
  // An empty id leaves the field unset instead of storing an empty string as the jump host.
  if (!in.JumpNodeID.empty()) p.JumpNodeID = in.JumpNodeID;
  return q_.nodes.CreateNode(ctx, p);
}

Result<ssh::Target> Nodes::Target(const Context& ctx, const db::Node& node) {
  return TargetFor(ctx, q_, node);
}

Result<db::Node> Nodes::RecordError(const Context& ctx, const std::string& id,
                                    const std::string& message) {
  return q_.nodes.RecordNodeError(ctx, db::RecordNodeErrorParams{id, message, NowMillis()});
}

Status Nodes::PinHostKey(const Context& ctx, const std::string& id, const std::string& key) {
  return q_.nodes.PinNodeHostKey(ctx, db::PinNodeHostKeyParams{id, key, NowMillis()});
}

// Sends the active status without reading the earlier one; an absent version is passed on as
// nullopt.
Result<db::Node> Nodes::RecordReachable(const Context& ctx, const std::string& id,
                                        const std::optional<std::string>& version) {
  return q_.nodes.RecordNodeReachable(
      ctx, db::RecordNodeReachableParams{id, version, std::string(kStatusActive), NowMillis()});
}

Result<db::Node> Nodes::SetJumpHost(const Context& ctx, const std::string& id,
                                    const std::string& jump_id) {
  std::optional<std::string> value;
  // A non-empty id is passed as a value; an empty one stays nullopt, which clears the jump host.
  if (!jump_id.empty()) value = jump_id;
  return q_.nodes.SetNodeJumpHost(ctx, db::SetNodeJumpHostParams{id, value, NowMillis()});
}

// Only the status is written here; no workload is touched.
Result<db::Node> Nodes::Drain(const Context& ctx, const std::string& id) {
  return q_.nodes.SetNodeStatus(
      ctx, db::SetNodeStatusParams{id, std::string(kStatusDraining), NowMillis()});
}

Status Nodes::Delete(const Context& ctx, const std::string& id) {
  return q_.nodes.DeleteNode(ctx, id);
}

}  // namespace steerd::fleet
