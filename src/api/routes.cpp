/*
 * Lists the API's operations as data: name, method, path pattern, parameters, body kind and status
 * code. Parameter descriptions are defined once as constants and reused by the rows, so changing a
 * constant changes every operation that names it. A row's pattern and its path parameters have to
 * agree, since Router captures a segment under the name in its braces. RouteTable hands out the
 * finished table by reference.
 */
#include "api/routes.h"

namespace steerd::api {
namespace {

// The name must match the text in the pattern's braces, here {tenantId}. The snapshot-instances
// routes under /v1/self use this same constant.
constexpr ParamSpec kTenantId{"tenantId", ParamIn::kPath, ParamType::kUuid, true};
constexpr ParamSpec kNodeId{"nodeId", ParamIn::kPath, ParamType::kUuid, true};
constexpr ParamSpec kBackupId{"backupId", ParamIn::kPath, ParamType::kUuid, true};
// A pass is identified by a 64-bit integer, unlike tenants, nodes and backups, which take UUIDs.
constexpr ParamSpec kPassId{"passId", ParamIn::kPath, ParamType::kInt64, true};
// Text, not to be mixed up with kNodeId: the deployments routes take {node} and {unit}, while the
// nodes routes take a UUID as {nodeId}.
constexpr ParamSpec kNode{"node", ParamIn::kPath, ParamType::kText, true};
constexpr ParamSpec kUnit{"unit", ParamIn::kPath, ParamType::kText, true};
// limit and offset appear together in the rows that use them. ListNodes and ListImages, among
// others, name neither and so declare no paging.
constexpr ParamSpec kLimit{"limit", ParamIn::kQuery, ParamType::kInt32, false};
constexpr ParamSpec kOffset{"offset", ParamIn::kQuery, ParamType::kInt32, false};
// The one query parameter whose last value is true. DeleteTenantDeployment and ReseedTenant name
// it in addition to the tenant's ID in the path.
constexpr ParamSpec kConfirmSlug{"confirmSlug", ParamIn::kQuery, ParamType::kText, true};
constexpr ParamSpec kState{"state", ParamIn::kQuery, ParamType::kText, false};
constexpr ParamSpec kPurpose{"purpose", ParamIn::kQuery, ParamType::kText, false};
// lines and since belong to GetDeploymentLogs alone. since is declared as text, so this table does
// not settle its form.
constexpr ParamSpec kLines{"lines", ParamIn::kQuery, ParamType::kInt32, false};
constexpr ParamSpec kSince{"since", ParamIn::kQuery, ParamType::kText, false};
constexpr ParamSpec kTargetType{"targetType", ParamIn::kQuery, ParamType::kText, false};
constexpr ParamSpec kTargetId{"targetId", ParamIn::kQuery, ParamType::kText, false};
// All the /v1/self rows name this header, and no row outside that prefix does. A new route there
// must list it too, as nothing here derives it from the path.
constexpr ParamSpec kControlToken{"X-Vyr-Control-Token", ParamIn::kHeader, ParamType::kText, true};
// Declared by the self routes that create, delete, promote or reset something, but not by
// ReceiveSelfBackup or ReportSelfVersion. Its last value is false, unlike that of the control
// token.
constexpr ParamSpec kActor{"X-Vyr-Actor", ParamIn::kHeader, ParamType::kText, false};
constexpr ParamSpec kFeedbackToken{"X-Vyr-Feedback-Token", ParamIn::kHeader, ParamType::kText,
                                   true};

// Short names for the two body kinds that most rows use; the multipart and raw kinds occur in one
// row apiece and are spelled out there.
constexpr BodyKind kNone = BodyKind::kNone;
constexpr BodyKind kJson = BodyKind::kJson;

}  // namespace

// The table is a function-local static, built once on the first call even if threads race to it,
// so later calls just return the reference. Row order does not decide between /v1/nodes/ssh-key
// and /v1/nodes/{nodeId}, as Router prefers the route with more literal segments. Rows list path
// parameters first, then query and then header ones. GetTenantInstall alone gives a seventh value,
// false; the other rows leave it at its default. The longest patterns have five segments, within
// the router's limit of eight.
const std::vector<RouteSpec>& RouteTable() {
  // One row per operation, as the route table reads.
  // clang-format off
  static const std::vector<RouteSpec> table = {
      {"GetHealth", "GET", "/healthz", {}, kNone, 200},
      {"GetLive", "GET", "/livez", {}, kNone, 200},
      {"GetReady", "GET", "/readyz", {}, kNone, 200},
      {"ListAudit", "GET", "/v1/audit", {kLimit, kOffset, kTargetType, kTargetId}, kNone, 200},
      {"GetBackupOverview", "GET", "/v1/backups", {}, kNone, 200},
      {"GetControlPlaneInfo", "GET", "/v1/control-plane", {}, kNone, 200},
      {"ListDeployments", "GET", "/v1/deployments", {}, kNone, 200},
      {"GetDeploymentLogs", "GET", "/v1/deployments/{node}/{unit}/logs", {kNode, kUnit, kLines, kSince}, kNone, 200},
      {"RestartDeployment", "POST", "/v1/deployments/{node}/{unit}/restart", {kNode, kUnit}, kNone, 200},
      {"IntakeFeedback", "POST", "/v1/feedback/intake", {kFeedbackToken}, BodyKind::kMultipart, 200},
      {"ListImages", "GET", "/v1/images", {}, kNone, 200},
      {"ListNodes", "GET", "/v1/nodes", {}, kNone, 200},
      {"CreateNode", "POST", "/v1/nodes", {}, kJson, 201},
      {"GetNodeAccessKey", "GET", "/v1/nodes/ssh-key", {}, kNone, 200},
      {"DeleteNode", "DELETE", "/v1/nodes/{nodeId}", {kNodeId}, kNone, 204},
      {"GetNode", "GET", "/v1/nodes/{nodeId}", {kNodeId}, kNone, 200},
      {"DrainNode", "POST", "/v1/nodes/{nodeId}/drain", {kNodeId}, kNone, 200},
      {"SetNodeJumpHost", "PUT", "/v1/nodes/{nodeId}/jump-host", {kNodeId}, kJson, 200},
      {"OffboardNode", "POST", "/v1/nodes/{nodeId}/offboard", {kNodeId}, kNone, 200},
      {"ProbeNode", "POST", "/v1/nodes/{nodeId}/probe", {kNodeId}, kNone, 200},
      {"ListPreviews", "GET", "/v1/previews", {}, kNone, 200},
      {"UpsertPreview", "POST", "/v1/previews", {}, kJson, 200},
      {"DeletePreview", "POST", "/v1/previews/delete", {}, kJson, 202},
      {"TriggerReconcile", "POST", "/v1/reconcile", {}, kNone, 202},
      {"GetReconcilePass", "GET", "/v1/reconcile/{passId}", {kPassId}, kNone, 200},
      {"ListReleases", "GET", "/v1/releases", {kLimit, kOffset}, kNone, 200},
      {"CreateRelease", "POST", "/v1/releases", {}, kJson, 201},
      {"ListSelfBackups", "GET", "/v1/self/backups", {kControlToken}, kNone, 200},
      {"CreateSelfBackup", "POST", "/v1/self/backups", {kControlToken, kActor}, kNone, 202},
      {"ReceiveSelfBackup", "POST", "/v1/self/backups/archive", {kControlToken}, BodyKind::kRaw, 201},
      {"GetSelfBackupArchive", "GET", "/v1/self/backups/{backupId}/archive", {kBackupId, kControlToken}, kNone, 200},
      {"CreateSelfSnapshotInstance", "POST", "/v1/self/backups/{backupId}/snapshot-instance", {kBackupId, kPurpose, kControlToken, kActor}, kNone, 201},
      {"ListSelfSnapshotInstances", "GET", "/v1/self/snapshot-instances", {kControlToken}, kNone, 200},
      {"DeleteSelfSnapshotInstance", "DELETE", "/v1/self/snapshot-instances/{tenantId}", {kTenantId, kControlToken, kActor}, kNone, 204},
      {"PromoteSelfSnapshotInstance", "POST", "/v1/self/snapshot-instances/{tenantId}/promote", {kTenantId, kControlToken, kActor}, kNone, 202},
      {"ResetSelfSnapshotInstance", "POST", "/v1/self/snapshot-instances/{tenantId}/reset", {kTenantId, kControlToken, kActor}, kNone, 202},
      {"ReportSelfVersion", "POST", "/v1/self/version", {kControlToken}, kJson, 204},
      {"GetMCPService", "GET", "/v1/services/mcp", {}, kNone, 200},
      {"ListTenants", "GET", "/v1/tenants", {kLimit, kOffset, kState}, kNone, 200},
      {"CreateTenant", "POST", "/v1/tenants", {}, kJson, 201},
      {"GetTenant", "GET", "/v1/tenants/{tenantId}", {kTenantId}, kNone, 200},
      {"UpdateTenant", "PATCH", "/v1/tenants/{tenantId}", {kTenantId}, kJson, 200},
      {"ArchiveTenant", "POST", "/v1/tenants/{tenantId}/archive", {kTenantId}, kNone, 200},
      {"ListTenantBackups", "GET", "/v1/tenants/{tenantId}/backups", {kTenantId, kLimit, kOffset}, kNone, 200},
      {"StartTenantBackup", "POST", "/v1/tenants/{tenantId}/backups", {kTenantId}, kNone, 202},
      {"DeleteTenantDeployment", "DELETE", "/v1/tenants/{tenantId}/deployment", {kTenantId, kConfirmSlug}, kNone, 200},
      {"GetTenantDeployment", "GET", "/v1/tenants/{tenantId}/deployment", {kTenantId}, kNone, 200},
      {"SetDeploymentImagePin", "PUT", "/v1/tenants/{tenantId}/deployment/image-pin", {kTenantId}, kJson, 200},
      {"GetTenantInstall", "GET", "/v1/tenants/{tenantId}/install", {kTenantId}, kNone, 200, false},
      {"GetTenantMail", "GET", "/v1/tenants/{tenantId}/mail", {kTenantId}, kNone, 200},
      {"UpdateTenantMail", "PATCH", "/v1/tenants/{tenantId}/mail", {kTenantId}, kJson, 200},
      {"AllocateTenantMail", "POST", "/v1/tenants/{tenantId}/mail", {kTenantId}, kJson, 201},
      {"ReactivateTenant", "POST", "/v1/tenants/{tenantId}/reactivate", {kTenantId}, kNone, 200},
      {"ReseedTenant", "POST", "/v1/tenants/{tenantId}/reseed", {kTenantId, kConfirmSlug}, kNone, 202},
      {"ListTenantRestoreDrills", "GET", "/v1/tenants/{tenantId}/restore-drills", {kTenantId, kLimit, kOffset}, kNone, 200},
      {"StartTenantRestoreDrill", "POST", "/v1/tenants/{tenantId}/restore-drills", {kTenantId}, kNone, 202},
      {"ListTenantRoutes", "GET", "/v1/tenants/{tenantId}/routes", {kTenantId}, kNone, 200},
      {"RunTenantSql", "POST", "/v1/tenants/{tenantId}/sql", {kTenantId}, kJson, 200},
      {"SuspendTenant", "POST", "/v1/tenants/{tenantId}/suspend", {kTenantId}, kNone, 200},
  };
  // clang-format on
  return table;
}

}  // namespace steerd::api
