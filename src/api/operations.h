/*
 * Fixes the C++ types in which a request reaches an operation and its answer goes back. An
 * operation takes a RequestContext and its RequestObject and returns a ResponseObject, a variant,
 * inside a Result. STEERD_API_OPERATIONS lists the operations once; macros applied to it generate
 * the response aliases and the virtuals by pasting onto the operation's name, so the request type,
 * the success type and the list entry have to agree on that name. Requests of the same shape share
 * one struct, while the success types built from templates are kept apart by a tag.
 */
#pragma once

// The typed contract between the HTTP layer and the API operations: for each
// of the 59 operations its request object, its success answer, the variant of
// answers it may return, and one virtual of `Operations`.

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "api/problem.h"
#include "api/records.h"
#include "api/streams.h"
#include "core/context.h"
#include "core/error.h"
#include "http/load.h"

namespace steerd::api {

// What an operation gets besides its request object: the request's
// cancellation token and the values middlewares attach (the caller's
// principal). Values are keyed by their type, so only the code that knows a
// type can read or set it.
class RequestContext {
 public:
  // Without an argument the context carries the background token rather than one tied to a
  // request.
  explicit RequestContext(Context ctx = Context::Background()) : ctx_(std::move(ctx)) {}

  // The reference lives only as long as this RequestContext; copy the Context to keep it longer.
  const Context& Ctx() const { return ctx_; }

  // Null means that no value of this type was attached. The match is on the exact type: a value
  // attached as a derived class is not found by asking for its base.
  template <typename T>
  std::shared_ptr<const T> Value() const {
    for (const auto& [type, value] : values_) {
      // The cast back from void is sound because With stores each pointer next to the type_index
      // of the very T it came from.
      if (type == std::type_index(typeid(T))) return std::static_pointer_cast<const T>(value);
    }
    return nullptr;
  }

  // Leaves this context as it is and returns a copy with the value added, so code still holding
  // the old one does not see the change. The copy shares the values already attached instead of
  // duplicating them. T is deduced only from a shared_ptr to const; for a shared_ptr<P>, name the
  // type in the call.
  template <typename T>
  RequestContext With(std::shared_ptr<const T> value) const {
    RequestContext out = *this;
    // An earlier value of the same type goes first, so there is at most one entry for a type and
    // Value may stop at its first match. Attaching twice replaces, it does not stack.
    std::erase_if(out.values_, [](const auto& e) { return e.first == std::type_index(typeid(T)); });
    out.values_.emplace_back(std::type_index(typeid(T)), std::move(value));
    return out;
  }

 private:
  Context ctx_;
  // A shared_ptr<const void> remembers how to destroy what it was created with, so values of
  // unrelated types can sit in one list and still be released properly. Lookup walks the list,
  // which suits a handful of entries.
  std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> values_;
};

// The readiness probe's view of the control database.
class Pinger {
 public:
  virtual ~Pinger() = default;
  // May block, so the readiness check refuses to call it on an I/O task. It is given the request's
  // own context, and a failed status makes the probe answer with a problem.
  virtual Status Ping(const Context& ctx) = 0;
};

// Parameter records of the operations with query or header parameters.
// Optional parameters are absent exactly when the request did not send them.

struct PageParams {
  // Both fields only record what was sent: the record itself applies no default and no range, so
  // an operation has to deal with an absent limit. The three aliases below are one type, and a
  // field added here reaches all of their operations.
  std::optional<int32_t> limit;
  std::optional<int32_t> offset;
};
using ListReleasesParams = PageParams;
using ListTenantBackupsParams = PageParams;
using ListTenantRestoreDrillsParams = PageParams;

// Not built on PageParams although it repeats its two fields. The two target fields are separate
// optionals, so either can be present without the other.
struct ListAuditParams {
  std::optional<int32_t> limit;
  std::optional<int32_t> offset;
  OptText target_type;
  OptText target_id;
};

struct GetDeploymentLogsParams {
  std::optional<int32_t> lines;
  // Still text at this point, not a parsed time; making sense of it is left to the operation.
  OptText since;
};

struct ListTenantsParams {
  std::optional<int32_t> limit;
  std::optional<int32_t> offset;
  // Carried as text rather than as an enum, so the type alone does not rule out an unknown state.
  OptText state;
};

// The slug is a Text, not an OptText, so unlike the optional parameters it has no absent state.
// The record only carries it; comparing it with the tenant is a separate step.
struct ConfirmSlugParams {
  Text confirm_slug;
};
using DeleteTenantDeploymentParams = ConfirmSlugParams;
using ReseedTenantParams = ConfirmSlugParams;

// The fields of ControlTokenActorParams with a purpose added, kept as a struct of its own. Only
// the token is mandatory here.
struct CreateSelfSnapshotInstanceParams {
  OptText purpose;
  Text x_vyr_control_token;
  OptText x_vyr_actor;
};

// Shared by operations that take an actor besides the token. The actor may be absent, so code that
// records it needs a case for that.
struct ControlTokenActorParams {
  Text x_vyr_control_token;
  OptText x_vyr_actor;
};
using CreateSelfBackupParams = ControlTokenActorParams;
using DeleteSelfSnapshotInstanceParams = ControlTokenActorParams;
using PromoteSelfSnapshotInstanceParams = ControlTokenActorParams;
using ResetSelfSnapshotInstanceParams = ControlTokenActorParams;

// The variant without an actor: an operation using it has no field from which to learn one. Giving
// such an operation an actor means moving its alias to ControlTokenActorParams.
struct ControlTokenParams {
  Text x_vyr_control_token;
};
using ListSelfBackupsParams = ControlTokenParams;
using ListSelfSnapshotInstancesParams = ControlTokenParams;
using ReceiveSelfBackupParams = ControlTokenParams;
using ReportSelfVersionParams = ControlTokenParams;
using GetSelfBackupArchiveParams = ControlTokenParams;

// Its token field has another name than the control token of the records above, so code written
// for one does not compile against the other.
struct IntakeFeedbackParams {
  Text x_vyr_feedback_token;
};

// Request objects.

struct EmptyRequest {};
// The tenant and node requests each hold one Uuid but are different types, so handing a node's
// request to a tenant operation does not compile. Among the aliases of one struct there is no such
// protection: a SuspendTenantRequestObject is accepted where an ArchiveTenantRequestObject is
// expected.
struct TenantIdRequest {
  Uuid tenant_id;
};
struct NodeIdRequest {
  Uuid node_id;
};

using GetHealthRequestObject = EmptyRequest;
using GetLiveRequestObject = EmptyRequest;
using GetReadyRequestObject = EmptyRequest;
using GetBackupOverviewRequestObject = EmptyRequest;
using GetControlPlaneInfoRequestObject = EmptyRequest;
using GetMCPServiceRequestObject = EmptyRequest;
using GetNodeAccessKeyRequestObject = EmptyRequest;
using ListDeploymentsRequestObject = EmptyRequest;
using ListImagesRequestObject = EmptyRequest;
using ListNodesRequestObject = EmptyRequest;
using ListPreviewsRequestObject = EmptyRequest;
using TriggerReconcileRequestObject = EmptyRequest;

using ArchiveTenantRequestObject = TenantIdRequest;
using GetTenantRequestObject = TenantIdRequest;
using GetTenantDeploymentRequestObject = TenantIdRequest;
using GetTenantInstallRequestObject = TenantIdRequest;
using GetTenantMailRequestObject = TenantIdRequest;
using ListTenantRoutesRequestObject = TenantIdRequest;
using ReactivateTenantRequestObject = TenantIdRequest;
using StartTenantBackupRequestObject = TenantIdRequest;
using StartTenantRestoreDrillRequestObject = TenantIdRequest;
using SuspendTenantRequestObject = TenantIdRequest;

using DeleteNodeRequestObject = NodeIdRequest;
using DrainNodeRequestObject = NodeIdRequest;
using GetNodeRequestObject = NodeIdRequest;
using OffboardNodeRequestObject = NodeIdRequest;
using ProbeNodeRequestObject = NodeIdRequest;

// Passes are numbered with an integer, unlike tenants, nodes and backups, which have a Uuid. The
// id is 0 until it is set.
struct GetReconcilePassRequestObject {
  int64_t pass_id = 0;
};
// Both members are Text, so a brace initialiser with node and unit swapped still compiles; keep
// the order or name the members. The node is given as text here, not as the Uuid of NodeIdRequest.
struct RestartDeploymentRequestObject {
  Text node;
  Text unit;
};
struct GetDeploymentLogsRequestObject {
  Text node;
  Text unit;
  GetDeploymentLogsParams params;
};

// Parameters sit under `params` even when they are all there is, as in the other requests, so code
// that fills or reads them can be written one way for each operation.
struct ListAuditRequestObject {
  ListAuditParams params;
};
struct ListReleasesRequestObject {
  ListReleasesParams params;
};
struct ListTenantsRequestObject {
  ListTenantsParams params;
};
struct ListSelfBackupsRequestObject {
  ListSelfBackupsParams params;
};
struct ListSelfSnapshotInstancesRequestObject {
  ListSelfSnapshotInstancesParams params;
};
struct CreateSelfBackupRequestObject {
  CreateSelfBackupParams params;
};

// Equal parameter records give equal request types: DeleteTenantDeployment and ReseedTenant both
// come out as TenantIdParamsRequest<ConfirmSlugParams>. Overloads or type lookups therefore cannot
// tell such operations apart; the name of the virtual does.
template <typename Params>
struct TenantIdParamsRequest {
  Uuid tenant_id;
  Params params;
};
using ListTenantBackupsRequestObject = TenantIdParamsRequest<ListTenantBackupsParams>;
using ListTenantRestoreDrillsRequestObject = TenantIdParamsRequest<ListTenantRestoreDrillsParams>;
using DeleteTenantDeploymentRequestObject = TenantIdParamsRequest<DeleteTenantDeploymentParams>;
using ReseedTenantRequestObject = TenantIdParamsRequest<ReseedTenantParams>;
using DeleteSelfSnapshotInstanceRequestObject =
    TenantIdParamsRequest<DeleteSelfSnapshotInstanceParams>;
using PromoteSelfSnapshotInstanceRequestObject =
    TenantIdParamsRequest<PromoteSelfSnapshotInstanceParams>;
using ResetSelfSnapshotInstanceRequestObject =
    TenantIdParamsRequest<ResetSelfSnapshotInstanceParams>;

// Names a backup and carries no tenant id, which is why it does not use TenantIdParamsRequest.
struct GetSelfBackupArchiveRequestObject {
  Uuid backup_id;
  GetSelfBackupArchiveParams params;
};
// Creating an instance starts from a backup id, whereas deleting, promoting and resetting one go
// by tenant id.
struct CreateSelfSnapshotInstanceRequestObject {
  Uuid backup_id;
  CreateSelfSnapshotInstanceParams params;
};

// The decoded body is held by value, so the operation owns it and may move fields out of it.
template <typename Body>
struct BodyRequest {
  Body body;
};
using CreateNodeRequestObject = BodyRequest<CreateNodeRequest>;
using CreateReleaseRequestObject = BodyRequest<CreateReleaseRequest>;
using CreateTenantRequestObject = BodyRequest<CreateTenantRequest>;
using DeletePreviewRequestObject = BodyRequest<DeletePreviewRequest>;
using UpsertPreviewRequestObject = BodyRequest<UpsertPreviewRequest>;

// The tenant id stays outside the body record, so the operation knows which tenant is meant
// without looking into the body.
template <typename Body>
struct TenantIdBodyRequest {
  Uuid tenant_id;
  Body body;
};
using AllocateTenantMailRequestObject = TenantIdBodyRequest<AllocateMailRequest>;
using RunTenantSqlRequestObject = TenantIdBodyRequest<TenantSqlRequest>;
using SetDeploymentImagePinRequestObject = TenantIdBodyRequest<SetImagePinRequest>;
using UpdateTenantRequestObject = TenantIdBodyRequest<UpdateTenantRequest>;
using UpdateTenantMailRequestObject = TenantIdBodyRequest<UpdateMailRequest>;

// The node counterpart of TenantIdBodyRequest, written out because it is the one request that
// pairs a node id with a body.
struct SetNodeJumpHostRequestObject {
  Uuid node_id;
  SetNodeJumpHostRequest body;
};
// Has parameters and a body but no id field, so the request object does not name a tenant
// directly.
struct ReportSelfVersionRequestObject {
  ReportSelfVersionParams params;
  ReportSelfVersionJSONRequestBody body;
};
// The multipart form, nothing of it read yet.
struct IntakeFeedbackRequestObject {
  IntakeFeedbackParams params;
  // The reader only moves forward: each NextPart takes the next part off the body, so the form can
  // be walked once. The parameters beside it are available before any part is read.
  std::shared_ptr<MultipartReader> body;
};
// The archive upload, unread; it can be read only until the operation returns.
struct ReceiveSelfBackupRequestObject {
  ReceiveSelfBackupParams params;
  // Keeping this pointer after the operation has returned keeps the object alive but does not
  // extend the time in which it may be read.
  std::shared_ptr<http::BodyReader> body;
};

// Success answers. The status and the kind of body are fixed by the type.

template <typename Record, int Code, typename Tag>
struct JsonResponse : Record {
  using RecordType = Record;
  // Known at compile time, so code that writes the answer can take the status from the type. As
  // the struct derives from its record, the record's fields are set through an inner pair of
  // braces, as in GetLive200JSONResponse{{"ok"}}.
  static constexpr int kStatus = Code;
};

// Tag is not used inside; it only makes the log and install answers different types. There is no
// kStatus as in JsonResponse, so generic code cannot ask this type for one.
template <typename Tag>
struct TextResponse {
  std::string text;
};

// Carries no data at all: which operation answered is told by the tag, and the 204 appears only in
// the names of the aliases.
template <typename Tag>
struct NoContentResponse {};

// An archive spooled to a file as it is read from the repository, and its
// length.
struct GetSelfBackupArchive200ApplicationzipResponse {
  std::shared_ptr<http::FileBody> body;
  // Has to equal the number of bytes the body yields, since a Content-Length that disagrees with
  // the bytes sent breaks the framing of an HTTP answer.
  int64_t content_length = 0;
};

// The line for CreateTenant, 201 and Tenant becomes CreateTenant201JSONResponse, an alias of
// JsonResponse<Tenant, 201, struct CreateTenantTag>. The number goes into both the name and the
// type, so they cannot drift apart; changing it renames the alias, and the entry in
// STEERD_API_OPERATIONS has to follow. The tag is declared on the spot and needs no definition.
#define STEERD_API_JSON(Op, Status, Record) \
  using Op##Status##JSONResponse = JsonResponse<Record, Status, struct Op##Tag>;

// Several operations answer the same record with the same status, such as GetTenant and
// SuspendTenant; their tags still make them separate types. The order of these lines is free, but
// they have to stand before the response aliases are generated.
STEERD_API_JSON(GetTenant, 200, Tenant)
STEERD_API_JSON(UpdateTenant, 200, Tenant)
STEERD_API_JSON(SuspendTenant, 200, Tenant)
STEERD_API_JSON(ReactivateTenant, 200, Tenant)
STEERD_API_JSON(ArchiveTenant, 200, Tenant)
STEERD_API_JSON(CreateTenant, 201, Tenant)
STEERD_API_JSON(ListTenants, 200, TenantList)
STEERD_API_JSON(GetTenantDeployment, 200, Deployment)
STEERD_API_JSON(SetDeploymentImagePin, 200, Deployment)
STEERD_API_JSON(DeleteTenantDeployment, 200, DeleteDeploymentResult)
STEERD_API_JSON(ReseedTenant, 202, ReseedResult)
STEERD_API_JSON(ListTenantRoutes, 200, RouteList)
STEERD_API_JSON(GetTenantMail, 200, Mail)
STEERD_API_JSON(UpdateTenantMail, 200, Mail)
STEERD_API_JSON(AllocateTenantMail, 201, Mail)
STEERD_API_JSON(RunTenantSql, 200, TenantSqlResult)
STEERD_API_JSON(ListReleases, 200, ReleaseList)
STEERD_API_JSON(CreateRelease, 201, Release)
STEERD_API_JSON(UpsertPreview, 200, Preview)
STEERD_API_JSON(DeletePreview, 202, Preview)
STEERD_API_JSON(ListPreviews, 200, PreviewList)
STEERD_API_JSON(ListImages, 200, ImageList)
STEERD_API_JSON(ListDeployments, 200, DeploymentStatus)
STEERD_API_JSON(RestartDeployment, 200, DeploymentUnit)
STEERD_API_JSON(GetMCPService, 200, MCPService)
STEERD_API_JSON(GetControlPlaneInfo, 200, ControlPlaneInfo)
STEERD_API_JSON(TriggerReconcile, 202, ReconcileAck)
STEERD_API_JSON(GetReconcilePass, 200, ReconcilePass)
STEERD_API_JSON(GetNode, 200, Node)
STEERD_API_JSON(DrainNode, 200, Node)
STEERD_API_JSON(SetNodeJumpHost, 200, Node)
STEERD_API_JSON(ProbeNode, 200, Node)
STEERD_API_JSON(CreateNode, 201, Node)
STEERD_API_JSON(ListNodes, 200, NodeList)
STEERD_API_JSON(OffboardNode, 200, OffboardResult)
STEERD_API_JSON(GetNodeAccessKey, 200, NodeAccessKey)
STEERD_API_JSON(ListTenantBackups, 200, BackupList)
STEERD_API_JSON(StartTenantBackup, 202, Backup)
STEERD_API_JSON(GetBackupOverview, 200, BackupOverview)
STEERD_API_JSON(ListTenantRestoreDrills, 200, RestoreDrillList)
STEERD_API_JSON(StartTenantRestoreDrill, 202, RestoreDrillAck)
STEERD_API_JSON(ListSelfBackups, 200, SelfBackupList)
STEERD_API_JSON(CreateSelfBackup, 202, SelfBackup)
STEERD_API_JSON(ReceiveSelfBackup, 201, SelfBackup)
STEERD_API_JSON(ListSelfSnapshotInstances, 200, SnapshotInstanceList)
STEERD_API_JSON(CreateSelfSnapshotInstance, 201, SnapshotInstance)
STEERD_API_JSON(PromoteSelfSnapshotInstance, 202, SnapshotInstance)
STEERD_API_JSON(ResetSelfSnapshotInstance, 202, SnapshotInstance)
STEERD_API_JSON(IntakeFeedback, 200, FeedbackIntakeReceipt)
STEERD_API_JSON(GetHealth, 200, Health)
STEERD_API_JSON(GetLive, 200, Health)
STEERD_API_JSON(GetReady, 200, Health)
STEERD_API_JSON(ListAudit, 200, AuditList)
#undef STEERD_API_JSON

using GetDeploymentLogs200TextResponse = TextResponse<struct GetDeploymentLogsTag>;
using GetTenantInstall200TextResponse = TextResponse<struct GetTenantInstallTag>;
using DeleteNode204Response = NoContentResponse<struct DeleteNodeTag>;
using DeleteSelfSnapshotInstance204Response =
    NoContentResponse<struct DeleteSelfSnapshotInstanceTag>;
using ReportSelfVersion204Response = NoContentResponse<struct ReportSelfVersionTag>;

// What an operation may answer: nothing (an empty 200), its success answer,
// or a problem.
template <typename Success>
using ResponseOf = std::variant<std::monostate, Success, ProblemResponse>;

// Every operation, in alphabetical order: X(name, success answer).
#define STEERD_API_OPERATIONS(X)                                             \
  X(AllocateTenantMail, AllocateTenantMail201JSONResponse)                   \
  X(ArchiveTenant, ArchiveTenant200JSONResponse)                             \
  X(CreateNode, CreateNode201JSONResponse)                                   \
  X(CreateRelease, CreateRelease201JSONResponse)                             \
  X(CreateSelfBackup, CreateSelfBackup202JSONResponse)                       \
  X(CreateSelfSnapshotInstance, CreateSelfSnapshotInstance201JSONResponse)   \
  X(CreateTenant, CreateTenant201JSONResponse)                               \
  X(DeleteNode, DeleteNode204Response)                                       \
  X(DeletePreview, DeletePreview202JSONResponse)                             \
  X(DeleteSelfSnapshotInstance, DeleteSelfSnapshotInstance204Response)       \
  X(DeleteTenantDeployment, DeleteTenantDeployment200JSONResponse)           \
  X(DrainNode, DrainNode200JSONResponse)                                     \
  X(GetBackupOverview, GetBackupOverview200JSONResponse)                     \
  X(GetControlPlaneInfo, GetControlPlaneInfo200JSONResponse)                 \
  X(GetDeploymentLogs, GetDeploymentLogs200TextResponse)                     \
  X(GetHealth, GetHealth200JSONResponse)                                     \
  X(GetLive, GetLive200JSONResponse)                                         \
  X(GetMCPService, GetMCPService200JSONResponse)                             \
  X(GetNode, GetNode200JSONResponse)                                         \
  X(GetNodeAccessKey, GetNodeAccessKey200JSONResponse)                       \
  X(GetReady, GetReady200JSONResponse)                                       \
  X(GetReconcilePass, GetReconcilePass200JSONResponse)                       \
  X(GetSelfBackupArchive, GetSelfBackupArchive200ApplicationzipResponse)     \
  X(GetTenant, GetTenant200JSONResponse)                                     \
  X(GetTenantDeployment, GetTenantDeployment200JSONResponse)                 \
  X(GetTenantInstall, GetTenantInstall200TextResponse)                       \
  X(GetTenantMail, GetTenantMail200JSONResponse)                             \
  X(IntakeFeedback, IntakeFeedback200JSONResponse)                           \
  X(ListAudit, ListAudit200JSONResponse)                                     \
  X(ListDeployments, ListDeployments200JSONResponse)                         \
  X(ListImages, ListImages200JSONResponse)                                   \
  X(ListNodes, ListNodes200JSONResponse)                                     \
  X(ListPreviews, ListPreviews200JSONResponse)                               \
  X(ListReleases, ListReleases200JSONResponse)                               \
  X(ListSelfBackups, ListSelfBackups200JSONResponse)                         \
  X(ListSelfSnapshotInstances, ListSelfSnapshotInstances200JSONResponse)     \
  X(ListTenantBackups, ListTenantBackups200JSONResponse)                     \
  X(ListTenantRestoreDrills, ListTenantRestoreDrills200JSONResponse)         \
  X(ListTenantRoutes, ListTenantRoutes200JSONResponse)                       \
  X(ListTenants, ListTenants200JSONResponse)                                 \
  X(OffboardNode, OffboardNode200JSONResponse)                               \
  X(ProbeNode, ProbeNode200JSONResponse)                                     \
  X(PromoteSelfSnapshotInstance, PromoteSelfSnapshotInstance202JSONResponse) \
  X(ReactivateTenant, ReactivateTenant200JSONResponse)                       \
  X(ReceiveSelfBackup, ReceiveSelfBackup201JSONResponse)                     \
  X(ReportSelfVersion, ReportSelfVersion204Response)                         \
  X(ReseedTenant, ReseedTenant202JSONResponse)                               \
  X(ResetSelfSnapshotInstance, ResetSelfSnapshotInstance202JSONResponse)     \
  X(RestartDeployment, RestartDeployment200JSONResponse)                     \
  X(RunTenantSql, RunTenantSql200JSONResponse)                               \
  X(SetDeploymentImagePin, SetDeploymentImagePin200JSONResponse)             \
  X(SetNodeJumpHost, SetNodeJumpHost200JSONResponse)                         \
  X(StartTenantBackup, StartTenantBackup202JSONResponse)                     \
  X(StartTenantRestoreDrill, StartTenantRestoreDrill202JSONResponse)         \
  X(SuspendTenant, SuspendTenant200JSONResponse)                             \
  X(TriggerReconcile, TriggerReconcile202JSONResponse)                       \
  X(UpdateTenant, UpdateTenant200JSONResponse)                               \
  X(UpdateTenantMail, UpdateTenantMail200JSONResponse)                       \
  X(UpsertPreview, UpsertPreview200JSONResponse)

// GetTenant, for example, gets GetTenantResponseObject, a variant of monostate,
// GetTenant200JSONResponse and ProblemResponse. A default-constructed variant holds the monostate,
// which is answered as an empty 200, so an operation has to put its real answer in before
// returning.
#define STEERD_API_RESPONSE_OBJECT(Op, Success) using Op##ResponseObject = ResponseOf<Success>;
// Expanded ahead of the class because the virtuals name these aliases in their return types.
STEERD_API_OPERATIONS(STEERD_API_RESPONSE_OBJECT)
#undef STEERD_API_RESPONSE_OBJECT

// The 59 operations. Each runs on its request's task after binding, body
// decoding and the middlewares; it returns its answer, or an error that is
// answered as a 500 problem. Every operation answers 501 "not_configured"
// until it is implemented; the probes answer from Handlers() and
// ControlDatabase().
class Operations {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to Operations.
  virtual ~Operations() = default;

  // The control database the readiness probes ping; null while none is wired.
  virtual Pinger* ControlDatabase() { return nullptr; }
  // How the API server's handler threads are doing: the readiness probes
  // fail while they are stalled. Null while none is wired.
  virtual const http::HandlerLoad* Handlers() { return nullptr; }

// The virtuals are not pure: an implementation may override just some of them and inherit the
// default answers for the rest. The request comes by value and belongs to the operation, while the
// context is a reference, to be copied by work that outlives the call. Success goes unused here,
// but the list passes two arguments.
#define STEERD_API_DECLARE(Op, Success) \
  virtual Result<Op##ResponseObject> Op(const RequestContext& ctx, Op##RequestObject request);
  // An operation added to the list gets its virtual here and its default body from the same list.
  // The build fails until its RequestObject and success type exist under the expected names.
  STEERD_API_OPERATIONS(STEERD_API_DECLARE)
#undef STEERD_API_DECLARE
};

}  // namespace steerd::api
