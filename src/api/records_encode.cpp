/*
 * Turns the API's answer records into JSON text by pushing keys and values into a JsonWriter, with
 * one Write overload per record type. The EncodeRecord and EncodeAnswerBody templates create the
 * writer, pass it here and then finish it. An overload opens an object, emits its keys in sorted
 * order and closes it; nested records and arrays come back to Write by way of List, Nested and
 * OptionalNested. They share the one writer, so a BeginObject or BeginArray without its matching
 * end also breaks the text around a nested record.
 */
#include "api/records_json.h"

namespace steerd::api {
namespace {

// Writes a vector as an array under a key. An empty vector still yields the key, with an empty
// array as its value. The element type must be std::string or have a Write overload, or the
// instantiation does not compile.
template <typename T>
void List(JsonWriter& w, std::string_view key, const std::vector<T>& items) {
  w.Key(key);
  w.BeginArray();
  for (const auto& item : items) {
    // Chosen at compile time: for strings the Write call is discarded, and records_json.h declares
    // no Write for a string.
    if constexpr (std::is_same_v<T, std::string>) {
      w.String(item);
    } else {
      // The overloads are declared in records_json.h, ahead of this template, so a list may hold a
      // record whose Write is defined further down.
      Write(w, item);
    }
  }
  w.EndArray();
}

// Writes one record under a key. Write supplies the braces, so the caller must not open an object
// for the value.
template <typename T>
void Nested(JsonWriter& w, std::string_view key, const T& v) {
  w.Key(key);
  Write(w, v);
}

template <typename T>
void OptionalNested(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  // An empty optional leaves out the key as well as the value, rather than writing a null. The
  // test has to come before Nested, which emits the key at once.
  if (v) Nested(w, key, *v);
}

}  // namespace

// The calls follow the sorted order of the JSON names, so a new key belongs at its sorted place
// and not at the end. For example, reportedAt comes before reportedVersion because A sorts before
// V.
void Write(JsonWriter& w, const Tenant& v) {
  w.BeginObject();
  w.Nullable("branch", v.branch);
  w.Field("createdAt", v.created_at);
  w.Field("displayName", v.display_name);
  w.Field("hostingKind", v.hosting_kind);
  w.Field("id", v.id);
  w.Field("kind", v.kind);
  w.Field("preview", v.preview);
  w.Nullable("reportedAt", v.reported_at);
  w.Nullable("reportedVersion", v.reported_version);
  w.Nullable("retirementAbsentSince", v.retirement_absent_since);
  w.Nullable("retirementDeroutedAt", v.retirement_derouted_at);
  w.Field("slug", v.slug);
  w.Field("state", v.state);
  w.Nullable("tunnelIp", v.tunnel_ip);
  w.Field("updatedAt", v.updated_at);
  w.Nullable("wgPublicKey", v.wg_public_key);
  w.EndObject();
}

void Write(JsonWriter& w, const TenantList& v) {
  w.BeginObject();
  List(w, "items", v.items);
  // Taken from the record and not counted from items, so the two may differ: 20 items with total
  // set to 45 are written just so.
  w.Field("total", v.total);
  w.EndObject();
}

void Write(JsonWriter& w, const Deployment& v) {
  w.BeginObject();
  w.Nullable("actualImage", v.actual_image);
  w.Field("actualState", v.actual_state);
  w.Field("createdAt", v.created_at);
  w.Field("desiredImage", v.desired_image);
  w.Field("desiredState", v.desired_state);
  w.Field("id", v.id);
  w.Nullable("imagePin", v.image_pin);
  w.Nullable("lastError", v.last_error);
  w.Field("releaseChannel", v.release_channel);
  w.Field("rolloutRing", v.rollout_ring);
  w.Field("tenantId", v.tenant_id);
  w.Field("updatedAt", v.updated_at);
  w.EndObject();
}

void Write(JsonWriter& w, const DeleteDeploymentResult& v) {
  w.BeginObject();
  w.Field("reconcileQueued", v.reconcile_queued);
  w.Field("slug", v.slug);
  w.Field("storagePath", v.storage_path);
  w.Field("tenantId", v.tenant_id);
  w.EndObject();
}

void Write(JsonWriter& w, const ReseedResult& v) {
  w.BeginObject();
  w.Field("kind", v.kind);
  w.Field("reconcileQueued", v.reconcile_queued);
  w.Field("slug", v.slug);
  w.Field("state", v.state);
  w.Field("tenantId", v.tenant_id);
  w.EndObject();
}

void Write(JsonWriter& w, const Route& v) {
  w.BeginObject();
  w.Field("createdAt", v.created_at);
  w.Field("host", v.host);
  w.Field("id", v.id);
  w.Field("status", v.status);
  w.Field("tenantId", v.tenant_id);
  w.Field("updatedAt", v.updated_at);
  w.Field("upstreamKind", v.upstream_kind);
  w.Field("upstreamTarget", v.upstream_target);
  w.EndObject();
}

void Write(JsonWriter& w, const RouteList& v) {
  w.BeginObject();
  List(w, "items", v.items);
  w.EndObject();
}

void Write(JsonWriter& w, const Mail& v) {
  w.BeginObject();
  w.Field("address", v.address);
  w.Field("createdAt", v.created_at);
  w.Nullable("forwardTo", v.forward_to);
  w.Field("id", v.id);
  w.Field("ingestEnabled", v.ingest_enabled);
  w.Field("status", v.status);
  w.Field("tenantId", v.tenant_id);
  w.Field("updatedAt", v.updated_at);
  w.EndObject();
}

// A cell is tied to its column by position alone, so the cells of a row must be written in order
// and none may be skipped.
void Write(JsonWriter& w, const TenantSqlResult& v) {
  w.BeginObject();
  List(w, "columns", v.columns);
  w.Optional("command", v.command);
  w.Field("database", v.database);
  w.Field("readOnly", v.read_only);
  w.Field("rowCount", v.row_count);
  // Opened by hand because List takes strings or records with a Write overload, whereas a row is
  // itself a sequence of cells that may be empty.
  w.Key("rows");
  w.BeginArray();
  for (const auto& row : v.rows) {
    w.BeginArray();
    for (const auto& cell : row) {
      // An empty cell becomes null, so it keeps its place and stays distinct from an empty string.
      // Other cells go out as JSON strings, even numeric text: the cells 42, none and an empty
      // string give ["42",null,""].
      if (cell) {
        w.String(*cell);
      } else {
        w.Null();
      }
    }
    w.EndArray();
  }
  w.EndArray();
  // Like rowCount, this comes from the record and is not worked out from the rows written above.
  w.Field("truncated", v.truncated);
  w.EndObject();
}

void Write(JsonWriter& w, const Release& v) {
  w.BeginObject();
  w.Field("channel", v.channel);
  w.Field("createdAt", v.created_at);
  w.Nullable("haltReason", v.halt_reason);
  w.Field("id", v.id);
  w.Field("imageRef", v.image_ref);
  w.Nullable("promotedAt", v.promoted_at);
  w.Field("state", v.state);
  w.EndObject();
}

void Write(JsonWriter& w, const ReleaseList& v) {
  w.BeginObject();
  List(w, "items", v.items);
  w.EndObject();
}

void Write(JsonWriter& w, const Preview& v) {
  w.BeginObject();
  w.Nullable("actualImage", v.actual_image);
  w.Field("branch", v.branch);
  w.Nullable("container", v.container);
  w.Field("createdAt", v.created_at);
  w.Field("host", v.host);
  w.Field("id", v.id);
  w.Field("image", v.image);
  w.Nullable("lastError", v.last_error);
  w.Field("lastPushAt", v.last_push_at);
  w.Nullable("retirementAbsentSince", v.retirement_absent_since);
  w.Nullable("retirementDeroutedAt", v.retirement_derouted_at);
  w.Field("slug", v.slug);
  w.Field("state", v.state);
  w.Field("updatedAt", v.updated_at);
  w.EndObject();
}

void Write(JsonWriter& w, const PreviewList& v) {
  w.BeginObject();
  List(w, "items", v.items);
  w.EndObject();
}

void Write(JsonWriter& w, const Image& v) {
  w.BeginObject();
  w.Nullable("branch", v.branch);
  w.Field("kind", v.kind);
  w.Field("ref", v.ref);
  w.Field("tag", v.tag);
  w.EndObject();
}

void Write(JsonWriter& w, const ImageList& v) {
  w.BeginObject();
  List(w, "items", v.items);
  w.Field("repository", v.repository);
  w.EndObject();
}

// Values that may be missing go through Optional here, where Tenant and Deployment use Nullable.
// These are separate writer calls, so swapping one for the other can change what a client sees for
// a missing value. In the key order, restarts precedes revision because s sorts before v.
void Write(JsonWriter& w, const DeploymentUnit& v) {
  w.BeginObject();
  w.Field("activeState", v.active_state);
  w.Optional("endpoint", v.endpoint);
  w.Field("kind", v.kind);
  w.Field("node", v.node);
  w.Optional("restarts", v.restarts);
  w.Optional("revision", v.revision);
  w.Field("running", v.running);
  w.Optional("service", v.service);
  w.Optional("since", v.since);
  w.Field("subState", v.sub_state);
  w.Optional("tenantId", v.tenant_id);
  w.Optional("tenantSlug", v.tenant_slug);
  w.Field("unit", v.unit);
  w.Optional("version", v.version);
  w.EndObject();
}

void Write(JsonWriter& w, const DeploymentNodeStatus& v) {
  w.BeginObject();
  w.Optional("address", v.address);
  w.Optional("error", v.error);
  w.Field("name", v.name);
  w.Field("reachable", v.reachable);
  w.Optional("status", v.status);
  w.EndObject();
}

void Write(JsonWriter& w, const DeploymentStatus& v) {
  w.BeginObject();
  List(w, "items", v.items);
  List(w, "nodes", v.nodes);
  w.EndObject();
}

void Write(JsonWriter& w, const MCPService& v) {
  w.BeginObject();
  w.Nullable("activeImageDigest", v.active_image_digest);
  w.Field("desiredImage", v.desired_image);
  w.Nullable("lastCheckedAt", v.last_checked_at);
  w.Nullable("lastError", v.last_error);
  w.Field("state", v.state);
  w.Field("url", v.url);
  w.EndObject();
}

void Write(JsonWriter& w, const ControlPlaneInfo& v) {
  w.BeginObject();
  w.Field("canDeleteDeployments", v.can_delete_deployments);
  w.Field("deploymentEnvironment", v.deployment_environment);
  w.EndObject();
}

void Write(JsonWriter& w, const ReconcileAck& v) {
  w.BeginObject();
  w.Nullable("passId", v.pass_id);
  w.Field("status", v.status);
  w.EndObject();
}

// The error key goes through Nullable here, in RestoreDrill and in SnapshotInstance, but through
// Optional in DeploymentNodeStatus and SelfBackup. The call is settled by record and not by key
// name, so don't copy it from another overload unchecked.
void Write(JsonWriter& w, const ReconcilePass& v) {
  w.BeginObject();
  w.Nullable("error", v.error);
  w.Nullable("finishedAt", v.finished_at);
  w.Field("id", v.id);
  w.Nullable("queuedAt", v.queued_at);
  w.Nullable("startedAt", v.started_at);
  w.Field("state", v.state);
  w.EndObject();
}

void Write(JsonWriter& w, const Node& v) {
  w.BeginObject();
  w.Field("address", v.address);
  w.Field("createdAt", v.created_at);
  w.Field("id", v.id);
  w.Nullable("jumpNodeId", v.jump_node_id);
  w.Nullable("lastAppliedHash", v.last_applied_hash);
  w.Nullable("lastError", v.last_error);
  w.Nullable("lastSeenAt", v.last_seen_at);
  w.Field("name", v.name);
  List(w, "roles", v.roles);
  w.Nullable("sshHostKey", v.ssh_host_key);
  w.Field("sshPort", v.ssh_port);
  w.Field("sshUser", v.ssh_user);
  w.Field("status", v.status);
  w.Field("updatedAt", v.updated_at);
  w.Nullable("version", v.version);
  w.Nullable("wgIp", v.wg_ip);
  w.Nullable("wgPublicKey", v.wg_public_key);
  w.EndObject();
}

void Write(JsonWriter& w, const NodeList& v) {
  w.BeginObject();
  List(w, "items", v.items);
  w.EndObject();
}

void Write(JsonWriter& w, const OffboardResult& v) {
  w.BeginObject();
  // The node is written in full by the Write for its type, so a key added there shows up in this
  // answer too.
  Nested(w, "node", v.node);
  w.Nullable("remoteError", v.remote_error);
  w.Field("remoteTeardown", v.remote_teardown);
  w.EndObject();
}

void Write(JsonWriter& w, const NodeAccessKey& v) {
  w.BeginObject();
  w.Field("publicKey", v.public_key);
  w.EndObject();
}

void Write(JsonWriter& w, const Backup& v) {
  w.BeginObject();
  w.Field("createdAt", v.created_at);
  w.Nullable("finishedAt", v.finished_at);
  w.Field("id", v.id);
  w.Field("kind", v.kind);
  w.Nullable("restoreTestedAt", v.restore_tested_at);
  w.Nullable("sizeBytes", v.size_bytes);
  w.Field("snapshotRef", v.snapshot_ref);
  w.Field("startedAt", v.started_at);
  w.Field("status", v.status);
  w.Field("tenantId", v.tenant_id);
  w.EndObject();
}

void Write(JsonWriter& w, const BackupList& v) {
  w.BeginObject();
  List(w, "items", v.items);
  w.EndObject();
}

void Write(JsonWriter& w, const RestoreDrill& v) {
  w.BeginObject();
  w.Field("backupId", v.backup_id);
  w.Nullable("endpointsDiscounted", v.endpoints_discounted);
  w.Nullable("endpointsEqual", v.endpoints_equal);
  w.Nullable("endpointsTotal", v.endpoints_total);
  w.Nullable("error", v.error);
  w.Nullable("finishedAt", v.finished_at);
  w.Field("id", v.id);
  w.Field("kind", v.kind);
  w.Nullable("node", v.node);
  w.Field("startedAt", v.started_at);
  w.Field("status", v.status);
  w.Field("tenantId", v.tenant_id);
  w.EndObject();
}

void Write(JsonWriter& w, const RestoreDrillList& v) {
  w.BeginObject();
  List(w, "items", v.items);
  w.EndObject();
}

void Write(JsonWriter& w, const BackupOverviewItem& v) {
  w.BeginObject();
  w.Field("deploymentStopped", v.deployment_stopped);
  w.Field("displayName", v.display_name);
  // With no backup the output goes from displayName straight to lastDrill, or to lastOkAt when
  // there is no drill either. When present, the value is the whole record as its own Write gives
  // it, not a summary.
  OptionalNested(w, "lastBackup", v.last_backup);
  OptionalNested(w, "lastDrill", v.last_drill);
  w.Nullable("lastOkAt", v.last_ok_at);
  w.Nullable("lastOkSizeBytes", v.last_ok_size_bytes);
  w.Field("policy", v.policy);
  w.Nullable("restoreTestedAt", v.restore_tested_at);
  w.Field("slug", v.slug);
  w.Field("tenantId", v.tenant_id);
  w.EndObject();
}

void Write(JsonWriter& w, const BackupOverview& v) {
  w.BeginObject();
  w.Nullable("drillHour", v.drill_hour);
  w.Field("drillsEnabled", v.drills_enabled);
  List(w, "items", v.items);
  w.Nullable("scratchNode", v.scratch_node);
  w.EndObject();
}

void Write(JsonWriter& w, const RestoreDrillAck& v) {
  w.BeginObject();
  w.Nullable("backupId", v.backup_id);
  w.Nullable("detail", v.detail);
  w.Field("status", v.status);
  w.EndObject();
}

void Write(JsonWriter& w, const SelfBackup& v) {
  w.BeginObject();
  w.Field("bootable", v.bootable);
  w.Optional("error", v.error);
  w.Field("id", v.id);
  w.Field("kind", v.kind);
  w.Field("restoreTested", v.restore_tested);
  w.Field("sizeBytes", v.size_bytes);
  w.Field("status", v.status);
  w.Field("takenAt", v.taken_at);
  w.EndObject();
}

void Write(JsonWriter& w, const SelfBackupList& v) {
  w.BeginObject();
  List(w, "items", v.items);
  w.EndObject();
}

void Write(JsonWriter& w, const SnapshotInstance& v) {
  w.BeginObject();
  w.Field("backupId", v.backup_id);
  w.Nullable("error", v.error);
  w.Field("expiresAt", v.expires_at);
  w.Field("host", v.host);
  w.Field("id", v.id);
  w.Field("purpose", v.purpose);
  w.Field("state", v.state);
  // token and tokenExpiresAt are independent calls, and nothing here makes them appear together.
  // token comes first because a name sorts ahead of a longer one that begins with it.
  w.Optional("token", v.token);
  w.Optional("tokenExpiresAt", v.token_expires_at);
  w.Field("url", v.url);
  w.EndObject();
}

void Write(JsonWriter& w, const SnapshotInstanceList& v) {
  w.BeginObject();
  List(w, "items", v.items);
  w.EndObject();
}

void Write(JsonWriter& w, const Health& v) {
  w.BeginObject();
  w.Field("status", v.status);
  w.EndObject();
}

void Write(JsonWriter& w, const AuditEntry& v) {
  w.BeginObject();
  w.Field("action", v.action);
  w.Field("actor", v.actor);
  w.Field("createdAt", v.created_at);
  w.Field("id", v.id);
  w.Nullable("payload", v.payload);
  w.Field("targetId", v.target_id);
  w.Field("targetType", v.target_type);
  w.EndObject();
}

// The list is wrapped in an object although items is its sole key, as in the other list records,
// so a list with no entries gives {"items":[]} and not a bare array.
void Write(JsonWriter& w, const AuditList& v) {
  w.BeginObject();
  List(w, "items", v.items);
  w.EndObject();
}

void Write(JsonWriter& w, const FeedbackIntakeReceipt& v) {
  w.BeginObject();
  w.Field("issueNumber", v.issue_number);
  w.Field("screenshotAttached", v.screenshot_attached);
  w.EndObject();
}

}  // namespace steerd::api
