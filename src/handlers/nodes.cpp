// The node operations: records of the fleet's hosts, their first contact and
// their offboarding.

#include "fleet/nodes.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "api/records_json.h"
#include "core/id.h"
#include "core/json_text.h"
#include "core/quote.h"
#include "core/text.h"
#include "fleet/plan.h"
#include "fleet/roles.h"
#include "handlers/answers.h"
#include "handlers/mappers.h"
#include "handlers/server.h"

namespace steerd::handlers {
namespace {

// The message is searched as well as the kind, so an error that mentions "no rows" counts as a
// missing row even if it carries another kind.
bool NoRows(const Error& err) {
  return err.Is(ErrorKind::kNoRows) || err.Message().find("no rows") != std::string::npos;
}

// Serves both the answers and the audit payloads, so a field added here appears in both.
api::Node MapNode(const db::Node& row) {
  api::Node n;
  n.id = UuidOf(row.ID);
  n.name = row.Name;
  n.address = row.Address;
  n.ssh_user = row.SshUser;
  n.ssh_port = row.SshPort;
  n.status = row.Status;
  for (auto& r : fleet::SplitRoles(row.Roles)) n.roles.push_back(std::move(r));
  // Tested first because a null id would otherwise come out as the all-zero id, which reads as a
  // jump node.
  if (row.JumpNodeID) n.jump_node_id = UuidOf(*row.JumpNodeID);
  n.ssh_host_key = row.SshHostKey;
  n.version = row.Version;
  n.wg_ip = row.WgIp;
  n.wg_public_key = row.WgPublicKey;
  n.last_applied_hash = row.LastAppliedHash;
  n.last_error = row.LastError;
  n.last_seen_at = InstantPtr(row.LastSeenAt);
  n.created_at = InstantOf(row.CreatedAt);
  n.updated_at = InstantOf(row.UpdatedAt);
  return n;
}

Result<std::string> NormaliseAddress(std::string_view text) {
  std::string_view a = TrimSpace(text);
  // The size test keeps front() and back() off an empty view. Empty brackets leave nothing and are
  // caught by the next check.
  if (a.size() > 1 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  if (a.empty()) return Fail(ErrorKind::kValidation, "address is required");
  if (a.find_first_of(" \t/") != std::string_view::npos) {
    return Fail("address must be a hostname or IP, with no scheme, path, or port");
  }
  // Without a colon there can be neither a port nor an IPv6 address, so the text is accepted as it
  // is, with no check that it is a valid hostname.
  if (a.find(':') == std::string_view::npos) return std::string(a);
  in6_addr ip6{};
  // inet_pton needs a terminated string, which a view does not promise, hence the copy. A
  // bracketed address followed by a port still has its brackets here, does not parse and is
  // refused below.
  if (::inet_pton(AF_INET6, std::string(a).c_str(), &ip6) == 1) return std::string(a);
  return Fail("address must not include a port; set sshPort instead");
}

}  // namespace

// The hook holds a share of the reconciler and keeps it alive as long as the hook exists. Until
// this has been called, OffboardNode answers that nodes are not configured.
void UseNodeReconciler(Hooks& hooks, std::shared_ptr<fleet::NodeReconciler> reconciler) {
  hooks.OffboardHost = [reconciler](const Context& ctx, const std::string& id) {
    return reconciler->Offboard(ctx, id);
  };
}

// Fills the three hooks that first contact and remote commands depend on: GetNodeAccessKey reads
// the key, ProbeNode the probe, RunOnNode the dial. The key is read once, at this call, while both
// functions share ownership of the service.
void UseNodeService(Hooks& hooks, std::shared_ptr<ssh::Service> service) {
  hooks.NodePublicKey = service->PublicKey();
  hooks.ProbeHost = [service](const Context& ctx, const ssh::Target& target) {
    return service->Probe(ctx, target);
  };
  hooks.DialNode = [service](const Context& ctx, const ssh::Target& target) {
    return service->Dial(ctx, target);
  };
}

// The row, or the 404/500 answer of a node operation.
template <typename Resp>
static std::variant<db::Node, Resp> LoadNode(fleet::Nodes nodes, const Context& ctx,
                                             const std::string& id) {
  auto row = nodes.Get(ctx, id);
  if (row) return *row;
  if (NoRows(row.error())) return Resp(NotFoundRefusal("node not found"));
  return Resp(Internal(row.error()));
}

// The jump node's id (empty for none), or the refusal.
template <typename Resp>
static std::variant<std::string, Resp> ResolveJump(fleet::Nodes nodes, const Context& ctx,
                                                   const std::optional<api::Uuid>& id) {
  // Empty text means a direct connection and is a valid result, not a failure; callers tell a
  // refusal apart by the variant's type.
  if (!id) return std::string();
  auto row = nodes.Get(ctx, IdText(*id));
  if (row) return row->ID;
  // A missing jump node is a fault in the request body, so it is a validation refusal; a 404 would
  // suggest that the node in the path does not exist.
  if (NoRows(row.error())) {
    return Resp(ValidationRefusal("jumpNodeId does not refer to an existing node"));
  }
  return Resp(Internal(row.error()));
}

Result<api::GetNodeAccessKeyResponseObject> Server::GetNodeAccessKey(
    const api::RequestContext&, api::GetNodeAccessKeyRequestObject) {
  using Resp = api::GetNodeAccessKeyResponseObject;
  // The key is of use only if the node can be probed afterwards, so both have to be present.
  if (!hooks_.ProbeHost || hooks_.NodePublicKey.empty()) {
    return Resp(NotConfiguredKey("nodes.enabled"));
  }
  api::GetNodeAccessKey200JSONResponse out;
  out.public_key = hooks_.NodePublicKey;
  return Resp(std::move(out));
}

Result<api::ListNodesResponseObject> Server::ListNodes(const api::RequestContext& ctx,
                                                       api::ListNodesRequestObject) {
  using Resp = api::ListNodesResponseObject;
  auto rows = NodeRecords().List(ctx.Ctx());
  if (!rows) return Resp(Internal(rows.error()));
  api::ListNodes200JSONResponse out;
  out.items = MapAll(*rows, MapNode);
  return Resp(std::move(out));
}

Result<api::GetNodeResponseObject> Server::GetNode(const api::RequestContext& ctx,
                                                   api::GetNodeRequestObject request) {
  using Resp = api::GetNodeResponseObject;
  auto loaded = LoadNode<Resp>(NodeRecords(), ctx.Ctx(), IdText(request.node_id));
  if (auto* r = std::get_if<Resp>(&loaded)) return std::move(*r);
  api::GetNode200JSONResponse out;
  static_cast<api::Node&>(out) = MapNode(std::get<db::Node>(loaded));
  return Resp(std::move(out));
}

Result<api::CreateNodeResponseObject> Server::CreateNode(const api::RequestContext& ctx,
                                                         api::CreateNodeRequestObject request) {
  using Resp = api::CreateNodeResponseObject;
  const auto& body = request.body;
  std::string name(TrimSpace(body.name));
  if (name.empty()) return Resp(ValidationRefusal("name is required"));
  // Deployment paths take this name for the control host before looking at the records, so a node
  // so named could not be reached through them.
  if (name == "steerd") {
    return Resp(ValidationRefusal(
        fmt::format("name {} is reserved for the host steerd runs on", Quote(name))));
  }
  // The checks on the request's own text come first; the jump node, which needs the database, is
  // resolved only once they have passed.
  auto address = NormaliseAddress(body.address);
  if (!address) return Resp(ValidationRefusal(address.error().Message()));
  std::string user(TrimSpace(body.ssh_user));
  if (user.empty()) return Resp(ValidationRefusal("sshUser is required"));
  // Only an absent port becomes 22. A port sent as 0 is refused like 70000, not replaced by the
  // default.
  const int32_t port = body.ssh_port.value_or(22);
  if (port < 1 || port > 65535) {
    return Resp(ValidationRefusal("sshPort must be between 1 and 65535"));
  }
  auto roles = fleet::ParseRoles(body.roles);
  if (!roles) return Resp(ValidationRefusal(roles.error().Message()));
  auto jump = ResolveJump<Resp>(NodeRecords(), ctx.Ctx(), body.jump_node_id);
  if (auto* r = std::get_if<Resp>(&jump)) return std::move(*r);
  const std::string& jump_id = std::get<std::string>(jump);

  auto row =
      NodeRecords().Create(ctx.Ctx(), fleet::NewNode{name, *address, user, port, *roles, jump_id});
  if (!row) {
    // A taken name is recognised from the failed insert, not by a lookup beforehand, which two
    // requests at the same moment could both pass.
    if (IsUniqueViolation(row.error())) {
      return Resp(ConflictRefusal(fmt::format("a node named {} already exists", Quote(name))));
    }
    return Resp(Internal(row.error()));
  }
  return Audited<Resp>(ctx, Audit(), "node.create", "node", row->ID, MapNode(*row));
}

// Goes from record to connection target to contact. What the contact learned is then stored in two
// steps, the host key before the reachable mark, so a key that cannot be stored leaves the node
// unmarked.
Result<api::ProbeNodeResponseObject> Server::ProbeNode(const api::RequestContext& ctx,
                                                       api::ProbeNodeRequestObject request) {
  using Resp = api::ProbeNodeResponseObject;
  if (!hooks_.ProbeHost) return Resp(NotConfiguredKey("nodes.enabled"));
  auto loaded = LoadNode<Resp>(NodeRecords(), ctx.Ctx(), IdText(request.node_id));
  if (auto* r = std::get_if<Resp>(&loaded)) return std::move(*r);
  const db::Node& node = std::get<db::Node>(loaded);
  // Notes the failure on the node's record before answering. The caller sees the original error,
  // unless the noting itself failed, in which case that second error is answered.
  auto failed = [&](const Error& err) {
    auto recorded = NodeRecords().RecordError(ctx.Ctx(), node.ID, err.Message());
    return Resp(Internal(recorded ? err : recorded.error()));
  };
  auto target = NodeRecords().Target(ctx.Ctx(), node);
  if (!target) return failed(target.error());
  auto probe = hooks_.ProbeHost(ctx.Ctx(), *target);
  if (!probe.status) return failed(probe.status.error());
  // The key is stored only at first contact, when the record has none. A later probe does not
  // overwrite it, even if it reports another key.
  if (!node.SshHostKey && !probe.info.HostKey.empty()) {
    auto pinned = NodeRecords().PinHostKey(ctx.Ctx(), node.ID, probe.info.HostKey);
    if (!pinned) return Resp(Internal(pinned.error()));
  }
  // The operator's probe is the one way into the fleet, also back from
  // draining or offboarded: whatever the node was, it is active now.
  std::optional<std::string> version;
  // Stays null when the probe reports no version, so that an empty text is not passed on as one.
  if (!probe.info.Version.empty()) version = probe.info.Version;
  auto row = NodeRecords().RecordReachable(ctx.Ctx(), node.ID, version);
  if (!row) return Resp(Internal(row.error()));
  return Audited<Resp>(ctx, Audit(), "node.probe", "node", node.ID, MapNode(*row));
}

Result<api::SetNodeJumpHostResponseObject> Server::SetNodeJumpHost(
    const api::RequestContext& ctx, api::SetNodeJumpHostRequestObject request) {
  using Resp = api::SetNodeJumpHostResponseObject;
  auto loaded = LoadNode<Resp>(NodeRecords(), ctx.Ctx(), IdText(request.node_id));
  if (auto* r = std::get_if<Resp>(&loaded)) return std::move(*r);
  const db::Node& node = std::get<db::Node>(loaded);
  auto jump = ResolveJump<Resp>(NodeRecords(), ctx.Ctx(), request.body.jump_node_id);
  if (auto* r = std::get_if<Resp>(&jump)) return std::move(*r);
  const std::string& jump_id = std::get<std::string>(jump);
  // Compares stored ids, which is why it follows both lookups. An absent jump node resolves to
  // empty text, passes this test and is handed to SetJumpHost as "none".
  if (jump_id == node.ID) return Resp(ValidationRefusal("a node cannot jump through itself"));
  auto row = NodeRecords().SetJumpHost(ctx.Ctx(), node.ID, jump_id);
  if (!row) return Resp(Internal(row.error()));
  return Audited<Resp>(ctx, Audit(), "node.set_jump_host", "node", node.ID, MapNode(*row));
}

Result<api::DrainNodeResponseObject> Server::DrainNode(const api::RequestContext& ctx,
                                                       api::DrainNodeRequestObject request) {
  using Resp = api::DrainNodeResponseObject;
  auto loaded = LoadNode<Resp>(NodeRecords(), ctx.Ctx(), IdText(request.node_id));
  if (auto* r = std::get_if<Resp>(&loaded)) return std::move(*r);
  const db::Node& node = std::get<db::Node>(loaded);
  // Without this an offboarded node would return to draining, although a probe is the way back
  // into the fleet. A node that is already draining passes and may be drained again.
  if (node.Status == fleet::kStatusOffboarded) {
    return Resp(ConflictRefusal(fmt::format("node {} is already offboarded", Quote(node.Name))));
  }
  auto row = NodeRecords().Drain(ctx.Ctx(), node.ID);
  if (!row) return Resp(Internal(row.error()));
  return Audited<Resp>(ctx, Audit(), "node.drain", "node", node.ID, MapNode(*row));
}

Result<api::OffboardNodeResponseObject> Server::OffboardNode(
    const api::RequestContext& ctx, api::OffboardNodeRequestObject request) {
  using Resp = api::OffboardNodeResponseObject;
  if (!hooks_.OffboardHost) return Resp(NotConfiguredKey("nodes.enabled"));
  const std::string id = IdText(request.node_id);
  // Loaded first so that an unknown id is answered with 404 before anything is done to a host.
  auto loaded = LoadNode<Resp>(NodeRecords(), ctx.Ctx(), id);
  if (auto* r = std::get_if<Resp>(&loaded)) return std::move(*r);
  auto outcome = hooks_.OffboardHost(ctx.Ctx(), std::get<db::Node>(loaded).ID);
  if (!outcome) return Resp(Internal(outcome.error()));
  // Read again because offboarding changes the record: the copy loaded above still shows the old
  // status, and both the answer and the audit entry should carry the new one.
  auto reloaded = LoadNode<Resp>(NodeRecords(), ctx.Ctx(), id);
  if (auto* r = std::get_if<Resp>(&reloaded)) return std::move(*r);
  const db::Node& node = std::get<db::Node>(reloaded);

  api::OffboardNode200JSONResponse out;
  out.node = MapNode(node);
  out.remote_teardown = outcome->RemoteTeardown;
  // Trouble on the remote side does not fail the request: once the hook returns an outcome, the
  // answer is a 200 that carries the teardown flag and, if there is one, the error text.
  if (!outcome->RemoteError.empty()) out.remote_error = outcome->RemoteError;
  // The audit payload is put together by hand and has the shape
  // {"node":{...},"remoteTeardown":true,"remoteError":""}. Unlike the answer, it holds remoteError
  // even when that is empty, and a node that cannot be encoded appears as null.
  auto encoded = api::EncodeRecord(out.node);
  std::string payload = "{\"node\":" + (encoded ? *encoded : std::string("null")) +
                        ",\"remoteTeardown\":" + (outcome->RemoteTeardown ? "true" : "false") +
                        ",\"remoteError\":";
  // The error text comes from outside and may contain quotes or line breaks, so it is escaped on
  // its way into the JSON.
  AppendJsonString(payload, outcome->RemoteError, HtmlEscape::kNo);
  payload += "}";
  if (auto st = audit::WriteAudit(ctx, Audit(), "node.offboard", "node", node.ID, payload); !st) {
    return Resp(Internal(st.error()));
  }
  return Resp(std::move(out));
}

Result<api::DeleteNodeResponseObject> Server::DeleteNode(const api::RequestContext& ctx,
                                                         api::DeleteNodeRequestObject request) {
  using Resp = api::DeleteNodeResponseObject;
  auto loaded = LoadNode<Resp>(NodeRecords(), ctx.Ctx(), IdText(request.node_id));
  if (auto* r = std::get_if<Resp>(&loaded)) return std::move(*r);
  const db::Node& node = std::get<db::Node>(loaded);
  // The record holds the address and login needed to reach the host, so it has to outlast the
  // offboarding. An active or draining node is refused, and the message names its present status.
  if (node.Status != fleet::kStatusOffboarded) {
    return Resp(ConflictRefusal(fmt::format("node {} is {}; offboard it before deleting the record",
                                            Quote(node.Name), node.Status)));
  }
  if (auto st = NodeRecords().Delete(ctx.Ctx(), node.ID); !st) return Resp(Internal(st.error()));
  // The row is gone by now, but node is a copy loaded before the deletion, so the entry can still
  // describe what was removed. The 204 answer has no body to record, which is why the payload is
  // passed explicitly.
  if (auto st = audit::WriteAudit(ctx, Audit(), "node.delete", "node", node.ID,
                                  audit::AuditPayload(MapNode(node)));
      !st) {
    return Resp(Internal(st.error()));
  }
  return Resp(api::DeleteNode204Response{});
}

}  // namespace steerd::handlers
