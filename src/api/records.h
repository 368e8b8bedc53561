#pragma once

// The JSON records the API exchanges. Field comments name the wire key where
// it is not the obvious camel-case form. Presence on the wire:
//   plain field            written always ("" / 0 / false / [] when unset)
//   std::optional, "null"  nullable: written as null when unset
//   std::optional, "opt"   optional: left out when unset
// Lists are always written, [] when empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/instant.h"
#include "api/uuid.h"

namespace steerd::api {

using Text = std::string;
using OptText = std::optional<std::string>;
using OptInstant = std::optional<Instant>;

// Tenant records.

struct Tenant {
  OptText branch;  // null
  Instant created_at;
  Text display_name;
  Text hosting_kind;
  Uuid id;
  Text kind;
  bool preview = false;
  OptInstant reported_at;              // null
  OptText reported_version;            // null
  OptInstant retirement_absent_since;  // null
  OptInstant retirement_derouted_at;   // null
  Text slug;
  Text state;
  OptText tunnel_ip;  // null
  Instant updated_at;
  OptText wg_public_key;  // null
};

struct TenantList {
  std::vector<Tenant> items;
  int64_t total = 0;
};

struct CreateTenantRequest {
  Text display_name;
  OptText hosting_kind;
  Text signup_admin_email;
  Text slug;
};

struct UpdateTenantRequest {
  OptText display_name;
  OptText hosting_kind;
};

struct Deployment {
  OptText actual_image;  // null
  Text actual_state;
  Instant created_at;
  Text desired_image;
  Text desired_state;
  Uuid id;
  OptText image_pin;   // null
  OptText last_error;  // null
  Text release_channel;
  Text rollout_ring;
  Uuid tenant_id;
  Instant updated_at;
};

struct SetImagePinRequest {
  OptText image;  // null or absent releases the pin
};

struct DeleteDeploymentResult {
  bool reconcile_queued = false;
  Text slug;
  Text storage_path;
  Uuid tenant_id;
};

struct ReseedResult {
  Text kind;
  bool reconcile_queued = false;
  Text slug;
  Text state;
  Uuid tenant_id;
};

struct Route {
  Instant created_at;
  Text host;
  Uuid id;
  Text status;
  Uuid tenant_id;
  Instant updated_at;
  Text upstream_kind;
  Text upstream_target;
};

struct RouteList {
  std::vector<Route> items;
};

struct Mail {
  Text address;
  Instant created_at;
  OptText forward_to;  // null
  Uuid id;
  bool ingest_enabled = false;
  Text status;
  Uuid tenant_id;
  Instant updated_at;
};

struct AllocateMailRequest {
  OptText forward_to;
  std::optional<bool> ingest_enabled;
};

struct UpdateMailRequest {
  OptText forward_to;
  std::optional<bool> ingest_enabled;
  OptText status;
};

struct TenantSqlRequest {
  std::optional<int32_t> max_rows;
  Text sql;
  std::optional<bool> write;
};

struct TenantSqlResult {
  std::vector<Text> columns;
  OptText command;  // opt
  Text database;
  bool read_only = false;
  int64_t row_count = 0;
  std::vector<std::vector<OptText>> rows;  // an SQL NULL is null
  bool truncated = false;
};

// Release, preview and image records.

struct Release {
  Text channel;
  Instant created_at;
  OptText halt_reason;  // null
  Uuid id;
  Text image_ref;
  OptInstant promoted_at;  // null
  Text state;
};

struct ReleaseList {
  std::vector<Release> items;
};

struct CreateReleaseRequest {
  Text channel;
  Text image_ref;
};

struct Preview {
  OptText actual_image;  // null
  Text branch;
  OptText container;  // null
  Instant created_at;
  Text host;
  Uuid id;
  Text image;
  OptText last_error;  // null
  Instant last_push_at;
  OptInstant retirement_absent_since;  // null
  OptInstant retirement_derouted_at;   // null
  Text slug;
  Text state;
  Instant updated_at;
};

struct PreviewList {
  std::vector<Preview> items;
};

struct UpsertPreviewRequest {
  Text branch;
  OptText image;
};

struct DeletePreviewRequest {
  Text branch;
};

struct Image {
  OptText branch;  // null
  Text kind;
  Text ref;
  Text tag;
};

struct ImageList {
  std::vector<Image> items;
  Text repository;
};

// Deployment, service and reconcile records.

struct DeploymentUnit {
  Text active_state;
  OptText endpoint;  // opt
  Text kind;
  Text node;
  std::optional<int32_t> restarts;  // opt
  OptText revision;                 // opt
  bool running = false;
  OptText service;   // opt
  OptInstant since;  // opt
  Text sub_state;
  OptText tenant_id;    // opt, not checked as a UUID
  OptText tenant_slug;  // opt
  Text unit;
  OptText version;  // opt
};

struct DeploymentNodeStatus {
  OptText address;  // opt
  OptText error;    // opt
  Text name;
  bool reachable = false;
  OptText status;  // opt
};

struct DeploymentStatus {
  std::vector<DeploymentUnit> items;
  std::vector<DeploymentNodeStatus> nodes;
};

struct MCPService {
  OptText active_image_digest;  // null
  Text desired_image;
  OptInstant last_checked_at;  // null
  OptText last_error;          // null
  Text state;
  Text url;
};

struct ControlPlaneInfo {
  bool can_delete_deployments = false;
  Text deployment_environment;
};

struct ReconcileAck {
  std::optional<int64_t> pass_id;  // null
  Text status;
};

struct ReconcilePass {
  OptText error;           // null
  OptInstant finished_at;  // null
  int64_t id = 0;
  OptInstant queued_at;   // null
  OptInstant started_at;  // null
  Text state;
};

// Node records.

struct Node {
  Text address;
  Instant created_at;
  Uuid id;
  std::optional<Uuid> jump_node_id;  // null
  OptText last_applied_hash;         // null
  OptText last_error;                // null
  OptInstant last_seen_at;           // null
  Text name;
  std::vector<Text> roles;
  OptText ssh_host_key;  // null
  int32_t ssh_port = 0;
  Text ssh_user;
  Text status;
  Instant updated_at;
  OptText version;        // null
  OptText wg_ip;          // null
  OptText wg_public_key;  // null
};

struct NodeList {
  std::vector<Node> items;
};

struct CreateNodeRequest {
  Text address;
  std::optional<Uuid> jump_node_id;
  Text name;
  std::vector<Text> roles;
  std::optional<int32_t> ssh_port;
  Text ssh_user;
};

struct SetNodeJumpHostRequest {
  std::optional<Uuid> jump_node_id;  // null or absent clears it
};

struct OffboardResult {
  Node node;
  OptText remote_error;  // null
  bool remote_teardown = false;
};

struct NodeAccessKey {
  Text public_key;
};

// Backup and drill records.

struct Backup {
  Instant created_at;
  OptInstant finished_at;  // null
  Uuid id;
  Text kind;
  OptInstant restore_tested_at;       // null
  std::optional<int64_t> size_bytes;  // null
  Text snapshot_ref;
  Instant started_at;
  Text status;
  Uuid tenant_id;
};

struct BackupList {
  std::vector<Backup> items;
};

struct RestoreDrill {
  Uuid backup_id;
  std::optional<int64_t> endpoints_discounted;  // null
  std::optional<int64_t> endpoints_equal;       // null
  std::optional<int64_t> endpoints_total;       // null
  OptText error;                                // null
  OptInstant finished_at;                       // null
  Uuid id;
  Text kind;
  OptText node;  // null
  Instant started_at;
  Text status;
  Uuid tenant_id;
};

struct RestoreDrillList {
  std::vector<RestoreDrill> items;
};

struct BackupOverviewItem {
  bool deployment_stopped = false;
  Text display_name;
  std::optional<Backup> last_backup;          // opt
  std::optional<RestoreDrill> last_drill;     // opt
  OptInstant last_ok_at;                      // null
  std::optional<int64_t> last_ok_size_bytes;  // null
  Text policy;
  OptInstant restore_tested_at;  // null
  Text slug;
  Uuid tenant_id;
};

struct BackupOverview {
  std::optional<int64_t> drill_hour;  // null
  bool drills_enabled = false;
  std::vector<BackupOverviewItem> items;
  OptText scratch_node;  // null
};

struct RestoreDrillAck {
  std::optional<Uuid> backup_id;  // null
  OptText detail;                 // null
  Text status;
};

// Tenant self-service records.

struct SelfBackup {
  bool bootable = false;
  OptText error;  // opt
  Uuid id;
  Text kind;
  bool restore_tested = false;
  int64_t size_bytes = 0;
  Text status;
  Instant taken_at;
};

struct SelfBackupList {
  std::vector<SelfBackup> items;
};

struct SnapshotInstance {
  Uuid backup_id;
  OptText error;  // null
  Instant expires_at;
  Text host;
  Uuid id;
  Text purpose;
  Text state;
  OptText token;                // opt
  OptInstant token_expires_at;  // opt
  Text url;
};

struct SnapshotInstanceList {
  std::vector<SnapshotInstance> items;
};

// The version report of a tenant's instance.
struct ReportSelfVersionJSONRequestBody {
  OptText channel;
  Text version;
};

// Other records.

struct Health {
  Text status;
};

struct AuditEntry {
  Text action;
  Text actor;
  Instant created_at;
  Uuid id;
  OptText payload;  // null
  Text target_id;
  Text target_type;
};

struct AuditList {
  std::vector<AuditEntry> items;
};

struct FeedbackIntakeReceipt {
  int64_t issue_number = 0;
  bool screenshot_attached = false;
};

}  // namespace steerd::api
