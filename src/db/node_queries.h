/*
 * Declares the calls that create, find, change and delete nodes. Those returning Result<Node> give
 * back the whole row after the change, while those returning Status say only whether the statement
 * ran.
 */
#pragma once

// The statements of the node rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "db/node.h"
#include "db/query_handle.h"

namespace steerd::db {

class NodeQueries {
 public:
  explicit NodeQueries(QueryHandle handle) : h_(std::move(handle)) {}

  Result<Node> CreateNode(const Context& ctx, const CreateNodeParams& arg);
  Status DeleteNode(const Context& ctx, const std::string& id);
  // GetNode and GetNodeByName differ in the key alone and fill the same record.
  Result<Node> GetNode(const Context& ctx, const std::string& id);
  Result<Node> GetNodeByName(const Context& ctx, const std::string& name);
  Result<std::vector<Node>> ListNodes(const Context& ctx);
  // Stores a key only while none is pinned; a later call with another key leaves the first in
  // place.
  Status PinNodeHostKey(const Context& ctx, const PinNodeHostKeyParams& arg);
  Status RecordNodeApplied(const Context& ctx, const RecordNodeAppliedParams& arg);
  Result<Node> RecordNodeError(const Context& ctx, const RecordNodeErrorParams& arg);
  Result<Node> RecordNodeReachable(const Context& ctx, const RecordNodeReachableParams& arg);
  Result<Node> SetNodeJumpHost(const Context& ctx, const SetNodeJumpHostParams& arg);
  Result<Node> SetNodeStatus(const Context& ctx, const SetNodeStatusParams& arg);
  // Sets the tenant key alone; SetNodeWireguard sets the node's other WireGuard key together with
  // its address.
  Status SetNodeTenantWireguard(const Context& ctx, const SetNodeTenantWireguardParams& arg);
  Status SetNodeWireguard(const Context& ctx, const SetNodeWireguardParams& arg);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
