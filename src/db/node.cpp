/*
 * Keeps the node table: registers and removes nodes, looks them up, and records what is learned
 * about them. Each method binds its parameter record to the placeholders of one statement. Those
 * returning a Node share one column list and ScanNode, so callers get the row as it stands after
 * the change; the others report only a Status. The updates each touch a few columns, so recording
 * an error, for example, leaves the status and the keys as they were.
 */
#include "db/node_queries.h"
#include "db/run.h"

namespace steerd::db {
namespace {

// The node table's columns in table order, as every statement returning a
// Node lists them.
#define STEERD_NODE_COLUMNS                                                                \
  "id, name, address, ssh_user, ssh_port, roles, wg_public_key, wg_ip, ssh_host_key, "     \
  "version, status, last_seen_at, last_applied_hash, last_error, created_at, updated_at, " \
  "jump_node_id, tenant_wg_public_key"

// The order must match the 18 names of the column list. Many neighbours are both text, so two
// swapped fields would compile and fill each other's values.
Status ScanNode(const dbx::Row& row, Node& n) {
  return row.Scan(n.ID, n.Name, n.Address, n.SshUser, n.SshPort, n.Roles, n.WgPublicKey, n.WgIp,
                  n.SshHostKey, n.Version, n.Status, n.LastSeenAt, n.LastAppliedHash, n.LastError,
                  n.CreatedAt, n.UpdatedAt, n.JumpNodeID, n.TenantWgPublicKey);
}

// $10 appears twice: CreatedAt fills both created_at and updated_at, which is why 12 columns take
// 11 arguments. The host key, version, last contact, applied hash, last error and tenant key are
// not listed and start at their column defaults.
constexpr std::string_view kCreateNode =
    "-- name: CreateNode :one\n"
    "INSERT INTO node (id, name, address, ssh_user, ssh_port, roles, wg_public_key, wg_ip,\n"
    "    status, created_at, updated_at, jump_node_id)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $10, $11)\n"
    "RETURNING " STEERD_NODE_COLUMNS;

// An ID that matches no row deletes nothing, which is not an error in SQL.
constexpr std::string_view kDeleteNode =
    "-- name: DeleteNode :exec\n"
    "DELETE FROM node WHERE id = $1";

constexpr std::string_view kGetNode =
    "-- name: GetNode :one\n"
    "SELECT " STEERD_NODE_COLUMNS
    " FROM node\n"
    "WHERE id = $1";

constexpr std::string_view kGetNodeByName =
    "-- name: GetNodeByName :one\n"
    "SELECT " STEERD_NODE_COLUMNS
    " FROM node\n"
    "WHERE name = $1";

constexpr std::string_view kListNodes =
    "-- name: ListNodes :many\n"
    "SELECT " STEERD_NODE_COLUMNS
    " FROM node\n"
    "ORDER BY name";

// First pin wins: a concurrent second call waits for the first one's row lock,
// then re-checks the filter, finds a key and changes nothing.
constexpr std::string_view kPinNodeHostKey =
    "-- name: PinNodeHostKey :exec\n"
    "UPDATE node SET ssh_host_key = $2, updated_at = $3\n"
    "WHERE id = $1 AND ssh_host_key IS NULL";

// $3 sets both last_seen_at and updated_at, so LastSeenAt has to hold a value although its type is
// optional: a node's UpdatedAt cannot be absent. A successful apply also clears the last error.
constexpr std::string_view kRecordNodeApplied =
    "-- name: RecordNodeApplied :exec\n"
    "UPDATE node SET last_applied_hash = $2, last_seen_at = $3, last_error = NULL,\n"
    "    updated_at = $3\n"
    "WHERE id = $1";

// Leaves last_seen_at and status alone, so the time of the last good contact survives a failure.
constexpr std::string_view kRecordNodeError =
    "-- name: RecordNodeError :one\n"
    "UPDATE node SET last_error = $2, updated_at = $3\n"
    "WHERE id = $1\n"
    "RETURNING " STEERD_NODE_COLUMNS;

// One time, $4, serves as last contact and as update time. The version is overwritten even when
// none is passed, so an absent one erases the stored value.
constexpr std::string_view kRecordNodeReachable =
    "-- name: RecordNodeReachable :one\n"
    "UPDATE node SET version = $2, status = $3, last_seen_at = $4, last_error = NULL,\n"
    "    updated_at = $4\n"
    "WHERE id = $1\n"
    "RETURNING " STEERD_NODE_COLUMNS;

// An absent JumpNodeID clears the column, which makes this the call for removing a jump host too.
constexpr std::string_view kSetNodeJumpHost =
    "-- name: SetNodeJumpHost :one\n"
    "UPDATE node SET jump_node_id = $2, updated_at = $3\n"
    "WHERE id = $1\n"
    "RETURNING " STEERD_NODE_COLUMNS;

// Changes no more than status and update time; an earlier last_error stays until a reachable or
// applied record clears it.
constexpr std::string_view kSetNodeStatus =
    "-- name: SetNodeStatus :one\n"
    "UPDATE node SET status = $2, updated_at = $3\n"
    "WHERE id = $1\n"
    "RETURNING " STEERD_NODE_COLUMNS;

constexpr std::string_view kSetNodeTenantWireguard =
    "-- name: SetNodeTenantWireguard :exec\n"
    "UPDATE node SET tenant_wg_public_key = $2, updated_at = $3\n"
    "WHERE id = $1";

// Writes the key and the address as a pair, so both must be passed even if one is unchanged. The
// tenant key has its own column and statement.
constexpr std::string_view kSetNodeWireguard =
    "-- name: SetNodeWireguard :exec\n"
    "UPDATE node SET wg_public_key = $2, wg_ip = $3, updated_at = $4\n"
    "WHERE id = $1";

#undef STEERD_NODE_COLUMNS

}  // namespace

Result<Node> NodeQueries::CreateNode(const Context& ctx, const CreateNodeParams& arg) {
  return run::One<Node>(
      h_.db(), ctx, kCreateNode,
      dbx::Args(arg.ID, arg.Name, arg.Address, arg.SshUser, arg.SshPort, arg.Roles, arg.WgPublicKey,
                arg.WgIp, arg.Status, arg.CreatedAt, arg.JumpNodeID),
      ScanNode);
}

Status NodeQueries::DeleteNode(const Context& ctx, const std::string& id) {
  return run::Exec(h_.db(), ctx, kDeleteNode, dbx::Args(id));
}

Result<Node> NodeQueries::GetNode(const Context& ctx, const std::string& id) {
  return run::One<Node>(h_.db(), ctx, kGetNode, dbx::Args(id), ScanNode);
}

Result<Node> NodeQueries::GetNodeByName(const Context& ctx, const std::string& name) {
  return run::One<Node>(h_.db(), ctx, kGetNodeByName, dbx::Args(name), ScanNode);
}

Result<std::vector<Node>> NodeQueries::ListNodes(const Context& ctx) {
  return run::Many<Node>(h_.db(), ctx, kListNodes, {}, ScanNode);
}

// Success does not tell whether this key was stored: when a key is already pinned, the statement
// matches no row and still succeeds. A caller that needs to know must read the node again and
// compare.
Status NodeQueries::PinNodeHostKey(const Context& ctx, const PinNodeHostKeyParams& arg) {
  return run::Exec(h_.db(), ctx, kPinNodeHostKey, dbx::Args(arg.ID, arg.SshHostKey, arg.UpdatedAt));
}

Status NodeQueries::RecordNodeApplied(const Context& ctx, const RecordNodeAppliedParams& arg) {
  return run::Exec(h_.db(), ctx, kRecordNodeApplied,
                   dbx::Args(arg.ID, arg.LastAppliedHash, arg.LastSeenAt));
}

Result<Node> NodeQueries::RecordNodeError(const Context& ctx, const RecordNodeErrorParams& arg) {
  return run::One<Node>(h_.db(), ctx, kRecordNodeError,
                        dbx::Args(arg.ID, arg.LastError, arg.UpdatedAt), ScanNode);
}

Result<Node> NodeQueries::RecordNodeReachable(const Context& ctx,
                                              const RecordNodeReachableParams& arg) {
  return run::One<Node>(h_.db(), ctx, kRecordNodeReachable,
                        dbx::Args(arg.ID, arg.Version, arg.Status, arg.LastSeenAt), ScanNode);
}

Result<Node> NodeQueries::SetNodeJumpHost(const Context& ctx, const SetNodeJumpHostParams& arg) {
  return run::One<Node>(h_.db(), ctx, kSetNodeJumpHost,
                        dbx::Args(arg.ID, arg.JumpNodeID, arg.UpdatedAt), ScanNode);
}

Result<Node> NodeQueries::SetNodeStatus(const Context& ctx, const SetNodeStatusParams& arg) {
  return run::One<Node>(h_.db(), ctx, kSetNodeStatus, dbx::Args(arg.ID, arg.Status, arg.UpdatedAt),
                        ScanNode);
}

Status NodeQueries::SetNodeTenantWireguard(const Context& ctx,
                                           const SetNodeTenantWireguardParams& arg) {
  return run::Exec(h_.db(), ctx, kSetNodeTenantWireguard,
                   dbx::Args(arg.ID, arg.TenantWgPublicKey, arg.UpdatedAt));
}

Status NodeQueries::SetNodeWireguard(const Context& ctx, const SetNodeWireguardParams& arg) {
  return run::Exec(h_.db(), ctx, kSetNodeWireguard,
                   dbx::Args(arg.ID, arg.WgPublicKey, arg.WgIp, arg.UpdatedAt));
}

}  // namespace steerd::db
