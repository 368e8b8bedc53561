#pragma once

#include <string>
#include <string_view>

#include "api/json_writer.h"
#include "api/records.h"
#include "core/error.h"

namespace steerd::api {

// Writes each answer record as one JSON object, keys in ascending order.
void Write(JsonWriter& w, const Tenant& v);
void Write(JsonWriter& w, const TenantList& v);
void Write(JsonWriter& w, const Deployment& v);
void Write(JsonWriter& w, const DeleteDeploymentResult& v);
void Write(JsonWriter& w, const ReseedResult& v);
void Write(JsonWriter& w, const Route& v);
void Write(JsonWriter& w, const RouteList& v);
void Write(JsonWriter& w, const Mail& v);
void Write(JsonWriter& w, const TenantSqlResult& v);
void Write(JsonWriter& w, const Release& v);
void Write(JsonWriter& w, const ReleaseList& v);
void Write(JsonWriter& w, const Preview& v);
void Write(JsonWriter& w, const PreviewList& v);
void Write(JsonWriter& w, const Image& v);
void Write(JsonWriter& w, const ImageList& v);
void Write(JsonWriter& w, const DeploymentUnit& v);
void Write(JsonWriter& w, const DeploymentNodeStatus& v);
void Write(JsonWriter& w, const DeploymentStatus& v);
void Write(JsonWriter& w, const MCPService& v);
void Write(JsonWriter& w, const ControlPlaneInfo& v);
void Write(JsonWriter& w, const ReconcileAck& v);
void Write(JsonWriter& w, const ReconcilePass& v);
void Write(JsonWriter& w, const Node& v);
void Write(JsonWriter& w, const NodeList& v);
void Write(JsonWriter& w, const OffboardResult& v);
void Write(JsonWriter& w, const NodeAccessKey& v);
void Write(JsonWriter& w, const Backup& v);
void Write(JsonWriter& w, const BackupList& v);
void Write(JsonWriter& w, const RestoreDrill& v);
void Write(JsonWriter& w, const RestoreDrillList& v);
void Write(JsonWriter& w, const BackupOverviewItem& v);
void Write(JsonWriter& w, const BackupOverview& v);
void Write(JsonWriter& w, const RestoreDrillAck& v);
void Write(JsonWriter& w, const SelfBackup& v);
void Write(JsonWriter& w, const SelfBackupList& v);
void Write(JsonWriter& w, const SnapshotInstance& v);
void Write(JsonWriter& w, const SnapshotInstanceList& v);
void Write(JsonWriter& w, const Health& v);
void Write(JsonWriter& w, const AuditEntry& v);
void Write(JsonWriter& w, const AuditList& v);
void Write(JsonWriter& w, const FeedbackIntakeReceipt& v);

// One record as its compact JSON text (without the line feed); fails only
// for an instant that cannot be written.
template <typename Record>
Result<std::string> EncodeRecord(const Record& v) {
  JsonWriter w;
  Write(w, v);
  return std::move(w).Finish();
}

// The same ended by a line feed, as an answer's body: written in one buffer
// that is handed on as it is.
template <typename Record>
Result<std::string> EncodeAnswerBody(const Record& v) {
  JsonWriter w;
  // Most records fit; a larger one grows from there.
  w.Reserve(256);
  Write(w, v);
  return std::move(w).FinishLine();
}

// Reads a request body: exactly the first JSON value counts, keys match
// without regard to letter case (an exact match preferred), unknown keys are
// ignored, a later duplicate wins, null leaves a field unset, and a value of
// the wrong type fails the whole body. A body without any value fails with
// "EOF".
Status DecodeJson(std::string_view body, CreateTenantRequest* out);
Status DecodeJson(std::string_view body, UpdateTenantRequest* out);
Status DecodeJson(std::string_view body, SetImagePinRequest* out);
Status DecodeJson(std::string_view body, AllocateMailRequest* out);
Status DecodeJson(std::string_view body, UpdateMailRequest* out);
Status DecodeJson(std::string_view body, TenantSqlRequest* out);
Status DecodeJson(std::string_view body, CreateReleaseRequest* out);
Status DecodeJson(std::string_view body, UpsertPreviewRequest* out);
Status DecodeJson(std::string_view body, DeletePreviewRequest* out);
Status DecodeJson(std::string_view body, CreateNodeRequest* out);
Status DecodeJson(std::string_view body, SetNodeJumpHostRequest* out);
Status DecodeJson(std::string_view body, ReportSelfVersionJSONRequestBody* out);

}  // namespace steerd::api
