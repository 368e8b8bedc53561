/*
 * Defines the node row and one parameter record per writing statement that takes more than an ID.
 * A parameter record carries only what its statement sets, plus the ID that selects the row; an
 * optional field left empty stands for a null column.
 */
#pragma once

// Records of the node statements: the node row and the parameter records
// (fields in placeholder order).

#include <cstdint>
#include <optional>
#include <string>

namespace steerd::db {

// One row of node.
struct Node {
  std::string ID;
  std::string Name;
  std::string Address;
  std::string SshUser;
  int32_t SshPort = 0;
  std::string Roles;
  std::optional<std::string> WgPublicKey;
  std::optional<std::string> WgIp;
  // Empty until PinNodeHostKey stores a key; neither creation nor the other updates set it.
  std::optional<std::string> SshHostKey;
  std::optional<std::string> Version;
  std::string Status;
  std::optional<int64_t> LastSeenAt;
  std::optional<std::string> LastAppliedHash;
  // Set by RecordNodeError and cleared by RecordNodeApplied and RecordNodeReachable.
  std::optional<std::string> LastError;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::optional<std::string> JumpNodeID;
  std::optional<std::string> TenantWgPublicKey;

  bool operator==(const Node&) const = default;
};

struct CreateNodeParams {
  std::string ID;
  std::string Name;
  std::string Address;
  std::string SshUser;
  int32_t SshPort = 0;
  std::string Roles;
  std::optional<std::string> WgPublicKey;
  std::optional<std::string> WgIp;
  std::string Status;
  // Becomes the new row's update time as well.
  int64_t CreatedAt = 0;
  std::optional<std::string> JumpNodeID;
};

struct PinNodeHostKeyParams {
  std::string ID;
  std::optional<std::string> SshHostKey;
  int64_t UpdatedAt = 0;
};

struct RecordNodeAppliedParams {
  std::string ID;
  std::optional<std::string> LastAppliedHash;
  // Also written as the update time, so it must be set.
  std::optional<int64_t> LastSeenAt;
};

struct RecordNodeErrorParams {
  std::string ID;
  std::optional<std::string> LastError;
  int64_t UpdatedAt = 0;
};

struct RecordNodeReachableParams {
  std::string ID;
  std::optional<std::string> Version;
  std::string Status;
  // Doubles as the update time, which is why this record has no UpdatedAt.
  std::optional<int64_t> LastSeenAt;
};

struct SetNodeJumpHostParams {
  std::string ID;
  // Leave empty to remove the node's jump host.
  std::optional<std::string> JumpNodeID;
  int64_t UpdatedAt = 0;
};

struct SetNodeStatusParams {
  std::string ID;
  std::string Status;
  int64_t UpdatedAt = 0;
};

struct SetNodeTenantWireguardParams {
  std::string ID;
  std::optional<std::string> TenantWgPublicKey;
  int64_t UpdatedAt = 0;
};

struct SetNodeWireguardParams {
  std::string ID;
  std::optional<std::string> WgPublicKey;
  std::optional<std::string> WgIp;
  int64_t UpdatedAt = 0;
};

}  // namespace steerd::db
