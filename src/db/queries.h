#pragma once

// The query object of the control database: one method per named statement.
//
// Conventions every statement follows (and every statement file adds to):
// - Each statement's text is one constant whose first line is
//   "-- name: <Name> :one|:many|:exec"; the whole text is sent.
// - A method takes the context first, then nothing, the one parameter value,
//   or the statement's <Name>Params record (fields in placeholder order).
// - :one returns Result<record or number>; when no row matches the error is of
//   kind ErrorKind::kNoRows (test with err.Is(ErrorKind::kNoRows)). Rows after
//   the first are ignored.
// - :many returns Result<std::vector<...>>: empty when nothing matched, and
//   never a partial list on failure.
// - :exec returns Status; matching no row is success.
// - Database errors reach the caller unchanged (SqlState(), IsUniqueViolation
//   work on them); no statement retries, logs, begins or ends a transaction.
// - Secret-bearing values are sealed with SealSecret before they are written
//   and opened with OpenSecret after they are read (see db/secret.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/audit.h"
#include "db/auth.h"
#include "db/backup.h"
#include "db/broker.h"
#include "db/control_setting.h"
#include "db/deployment.h"
#include "db/drill.h"
#include "db/mail.h"
#include "db/metrics.h"
#include "db/models.h"
#include "db/node.h"
#include "db/openai.h"
#include "db/release.h"
#include "db/route.h"
#include "db/secret.h"
#include "db/service.h"
#include "db/snapshot.h"
#include "db/storage.h"
#include "db/tenant_params.h"
#include "db/workload.h"
#include "dbx/dbtx.h"

namespace steerd::db {

// What a statement needs of a pool or of an open transaction.
using DBTX = dbx::DBTX;

class Queries {
 public:
  // A query object on a pool or a transaction; the handle must outlive it. The
  // cipher seals and opens the secret-bearing values; without one, sealing
  // fails and only unmarked values can be read.
  explicit Queries(DBTX& db, std::shared_ptr<const SecretCipher> cipher = nullptr)
      : db_(&db), cipher_(std::move(cipher)) {}

  // The same query object on another handle, typically a transaction begun
  // on the pool; it serves only until that transaction ends.
  Queries WithTx(DBTX& tx) const { return Queries(tx, cipher_); }

  DBTX& db() const { return *db_; }

  // Secret-bearing values: the stored form of a plain value, and the plain
  // value of a stored one (an unmarked stored value comes back unchanged).
  Result<std::string> SealSecret(std::string_view plain, std::string_view associated_data) const;
  Result<std::string> OpenSecret(std::string_view stored, std::string_view associated_data) const;

  // --- audit ---
  Result<AuditLog> CreateAuditLog(const Context& ctx, const CreateAuditLogParams& arg);
  Result<std::vector<AuditLog>> ListAuditLog(const Context& ctx, const ListAuditLogParams& arg);

  // --- auth ---
  Result<CreateTenantAuthRow> CreateTenantAuth(const Context& ctx,
                                               const CreateTenantAuthParams& arg);
  Result<GetTenantAuthRow> GetTenantAuth(const Context& ctx, const std::string& tenant_id);

  // --- backup ---
  Result<std::vector<BackupOverviewRow>> BackupOverview(const Context& ctx);
  Result<Backup> CreateBackup(const Context& ctx, const CreateBackupParams& arg);
  Result<Backup> FinishBackup(const Context& ctx, const FinishBackupParams& arg);
  Result<Backup> GetBackup(const Context& ctx, const std::string& id);
  Result<Backup> LatestOkBackupByTenant(const Context& ctx, const std::string& tenant_id);
  Result<std::vector<Backup>> ListBackupsByTenant(const Context& ctx,
                                                  const ListBackupsByTenantParams& arg);
  Result<std::vector<ListTenantsDueScheduledBackupRow>> ListTenantsDueScheduledBackup(
      const Context& ctx, int64_t cutoff);
  Status MarkBackupRestoreTested(const Context& ctx, const MarkBackupRestoreTestedParams& arg);

  // --- broker ---
  // A claim without ConsumedAt is refused (kValidation) and changes nothing.
  Result<BrokerCode> ConsumeBrokerCode(const Context& ctx, const ConsumeBrokerCodeParams& arg);
  Result<BrokerFlow> ConsumeBrokerFlow(const Context& ctx, const ConsumeBrokerFlowParams& arg);
  Status CreateBrokerCode(const Context& ctx, const CreateBrokerCodeParams& arg);
  Status CreateBrokerFlow(const Context& ctx, const CreateBrokerFlowParams& arg);

  // --- control_setting ---
  // Values of the secret-bearing keys are handed over and returned plain; at
  // rest they are sealed.
  Result<ControlSetting> GetControlSetting(const Context& ctx, const std::string& key);
  Result<ControlSetting> UpsertControlSetting(const Context& ctx,
                                              const UpsertControlSettingParams& arg);
  Result<ControlSetting> UpsertControlSettingFirstWriteWins(
      const Context& ctx, const UpsertControlSettingFirstWriteWinsParams& arg);

  // --- deployment ---
  Result<TenantDeployment> CreateDeployment(const Context& ctx, const CreateDeploymentParams& arg);
  Result<TenantDeployment> GetDeploymentByTenant(const Context& ctx, const std::string& tenant_id);
  Result<TenantDeployment> SetDeploymentImagePin(const Context& ctx,
                                                 const SetDeploymentImagePinParams& arg);
  Result<TenantDeployment> UpdateDeploymentActual(const Context& ctx,
                                                  const UpdateDeploymentActualParams& arg);
  Result<TenantDeployment> UpdateDeploymentDesired(const Context& ctx,
                                                   const UpdateDeploymentDesiredParams& arg);

  // --- drill ---
  Result<RestoreDrill> CreateRestoreDrill(const Context& ctx, const CreateRestoreDrillParams& arg);
  Result<RestoreDrill> FinishRestoreDrill(const Context& ctx, const FinishRestoreDrillParams& arg);
  Result<int64_t> LastRestoreDrillStartedAt(const Context& ctx);
  Result<std::vector<ListRestoreDrillsByTenantRow>> ListRestoreDrillsByTenant(
      const Context& ctx, const ListRestoreDrillsByTenantParams& arg);
  Result<NextRestoreDrillCandidateRow> NextRestoreDrillCandidate(const Context& ctx);
  Result<RestoreDrillCandidateForTenantRow> RestoreDrillCandidateForTenant(
      const Context& ctx, const std::string& tenant_id);
  Result<RunningRestoreDrillRow> RunningRestoreDrill(const Context& ctx);

  // --- mail ---
  Result<TenantMail> CreateTenantMail(const Context& ctx, const CreateTenantMailParams& arg);
  Result<TenantMail> GetTenantMailByTenant(const Context& ctx, const std::string& tenant_id);
  Result<TenantMail> UpdateTenantMail(const Context& ctx, const UpdateTenantMailParams& arg);

  // --- metrics ---
  Result<MetricsRestoreDrillRow> MetricsRestoreDrill(const Context& ctx);
  Result<std::vector<MetricsServiceWorkloadsRow>> MetricsServiceWorkloads(const Context& ctx);
  Result<std::vector<MetricsTenantBackupsRow>> MetricsTenantBackups(const Context& ctx);
  Result<std::vector<MetricsTenantOpenAICredentialsRow>> MetricsTenantOpenAICredentials(
      const Context& ctx);
  Result<std::vector<MetricsTenantStatesRow>> MetricsTenantStates(const Context& ctx);
  Result<std::vector<MetricsWorkloadRevisionsRow>> MetricsWorkloadRevisions(const Context& ctx);

  // --- node ---
  Result<Node> CreateNode(const Context& ctx, const CreateNodeParams& arg);
  Status DeleteNode(const Context& ctx, const std::string& id);
  Result<Node> GetNode(const Context& ctx, const std::string& id);
  Result<Node> GetNodeByName(const Context& ctx, const std::string& name);
  Result<std::vector<Node>> ListNodes(const Context& ctx);
  Status PinNodeHostKey(const Context& ctx, const PinNodeHostKeyParams& arg);
  Status RecordNodeApplied(const Context& ctx, const RecordNodeAppliedParams& arg);
  Result<Node> RecordNodeError(const Context& ctx, const RecordNodeErrorParams& arg);
  Result<Node> RecordNodeReachable(const Context& ctx, const RecordNodeReachableParams& arg);
  Result<Node> SetNodeJumpHost(const Context& ctx, const SetNodeJumpHostParams& arg);
  Result<Node> SetNodeStatus(const Context& ctx, const SetNodeStatusParams& arg);
  Status SetNodeTenantWireguard(const Context& ctx, const SetNodeTenantWireguardParams& arg);
  Status SetNodeWireguard(const Context& ctx, const SetNodeWireguardParams& arg);

  // --- openai ---
  // ApiKey is handed over and returned plain; at rest it is sealed.
  Status DeleteOpenAICredential(const Context& ctx, const std::string& tenant_id);
  Result<TenantOpenaiCredential> GetOpenAICredential(const Context& ctx,
                                                     const std::string& tenant_id);
  Result<TenantOpenaiCredential> UpsertOpenAICredential(const Context& ctx,
                                                        const UpsertOpenAICredentialParams& arg);

  // --- release ---
  Result<Release> CreateRelease(const Context& ctx, const CreateReleaseParams& arg);
  Result<std::vector<Release>> ListReleases(const Context& ctx, const ListReleasesParams& arg);

  // --- route ---
  Result<TenantRoute> CreateRoute(const Context& ctx, const CreateRouteParams& arg);
  Status DeleteRoutesByTenant(const Context& ctx, const std::string& tenant_id);
  Result<TenantRoute> GetRouteByHost(const Context& ctx, const std::string& host);
  Result<std::vector<TenantRoute>> ListActiveRoutes(const Context& ctx);
  Result<std::vector<TenantRoute>> ListRoutesByTenant(const Context& ctx,
                                                      const std::string& tenant_id);
  Result<TenantRoute> UpdateRoute(const Context& ctx, const UpdateRouteParams& arg);

  // --- service ---
  Result<ManagedWorkload> EnsureServiceWorkload(const Context& ctx,
                                                const EnsureServiceWorkloadParams& arg);
  Result<ManagedWorkload> GetServiceWorkloadByKey(const Context& ctx,
                                                  const std::string& workload_key);
  Result<std::vector<ServiceRoute>> ListActiveServiceRoutes(const Context& ctx);
  Status UpdateServiceWorkloadStatus(const Context& ctx,
                                     const UpdateServiceWorkloadStatusParams& arg);
  Result<ServiceRoute> UpsertServiceRoute(const Context& ctx, const UpsertServiceRouteParams& arg);

  // --- snapshot ---
  // ClaimTenantForPromote and RequestTrialReset are compare-and-set moves of a
  // tenant's state, RequestSnapshotPromote a first-request-wins stamp: a lost
  // race is the kNoRows error with nothing changed. A promote request
  // without its instant is refused (kValidation).
  Result<Tenant> ClaimTenantForPromote(const Context& ctx, const ClaimTenantForPromoteParams& arg);
  Status ClearSnapshotInstanceRestore(const Context& ctx, const std::string& tenant_id);
  Status ClearSnapshotPromote(const Context& ctx, const std::string& tenant_id);
  Result<int64_t> CountLiveImportTrialsBySource(const Context& ctx,
                                                const std::string& source_tenant_id);
  Result<int64_t> CountLiveSnapshotInstances(const Context& ctx);
  Result<int64_t> CountLiveSnapshotInstancesBySource(const Context& ctx,
                                                     const std::string& source_tenant_id);
  Result<SnapshotInstance> CreateSnapshotInstance(const Context& ctx,
                                                  const CreateSnapshotInstanceParams& arg);
  Result<Tenant> GetPromotingTrialBySource(const Context& ctx, const std::string& source_tenant_id);
  Result<SnapshotInstance> GetSnapshotInstance(const Context& ctx, const std::string& tenant_id);
  // Of several import trials of one backup, the newest.
  Result<SnapshotInstance> GetSnapshotInstanceByBackup(
      const Context& ctx, const GetSnapshotInstanceByBackupParams& arg);
  Result<std::vector<Tenant>> ListExpiredSnapshotInstances(const Context& ctx, int64_t now);
  Result<std::vector<Backup>> ListSelfBackups(const Context& ctx, const ListSelfBackupsParams& arg);
  Result<std::vector<ListSnapshotInstancesBySourceRow>> ListSnapshotInstancesBySource(
      const Context& ctx, const std::string& source_tenant_id);
  Result<std::vector<Tenant>> ListSnapshotTenantsBySource(const Context& ctx,
                                                          const std::string& source_tenant_id);
  Status MarkSnapshotInstanceRestored(const Context& ctx,
                                      const MarkSnapshotInstanceRestoredParams& arg);
  Result<SnapshotInstance> RequestSnapshotPromote(const Context& ctx,
                                                  const RequestSnapshotPromoteParams& arg);
  Result<Tenant> RequestTrialReset(const Context& ctx, const RequestTrialResetParams& arg);
  Status SetSnapshotInstanceError(const Context& ctx, const SetSnapshotInstanceErrorParams& arg);

  // --- storage ---
  // AppDsn is handed over and returned plain; at rest it is sealed.
  Result<TenantStorage> CreateStorage(const Context& ctx, const CreateStorageParams& arg);
  Result<TenantStorage> GetStorageByTenant(const Context& ctx, const std::string& tenant_id);
  Status UpdateStorageLastBackup(const Context& ctx, const UpdateStorageLastBackupParams& arg);
  Status UpdateStorageSchema(const Context& ctx, const UpdateStorageSchemaParams& arg);

  // --- tenant ---
  Result<Tenant> ClearTenantReseed(const Context& ctx, const ClearTenantReseedParams& arg);
  Result<int64_t> CountTenants(const Context& ctx, const std::optional<std::string>& state);
  Result<Tenant> CreateTenant(const Context& ctx, const CreateTenantParams& arg);
  Result<Tenant> GetTenant(const Context& ctx, const std::string& id);
  Result<Tenant> GetTenantByBranch(const Context& ctx, const std::optional<std::string>& branch);
  Result<Tenant> GetTenantBySlug(const Context& ctx, const std::string& slug);
  Result<std::vector<Tenant>> ListEphemeralPreviews(const Context& ctx);
  Result<std::vector<Tenant>> ListPreviewRetirementCandidates(const Context& ctx,
                                                              const std::optional<int64_t>& cutoff);
  Result<std::vector<Tenant>> ListSelfHostedTenants(const Context& ctx);
  Result<std::vector<std::optional<std::string>>> ListTenantTunnelIPs(const Context& ctx);
  Result<std::vector<Tenant>> ListTenants(const Context& ctx, const ListTenantsParams& arg);
  Result<Tenant> MarkPreviewDerouted(const Context& ctx, const MarkPreviewDeroutedParams& arg);
  Result<Tenant> RequestTenantReseed(const Context& ctx, const RequestTenantReseedParams& arg);
  Result<Tenant> ResetPreviewRetirementObservation(
      const Context& ctx, const ResetPreviewRetirementObservationParams& arg);
  Result<Tenant> SetTenantPush(const Context& ctx, const SetTenantPushParams& arg);
  Status SetTenantReportedVersion(const Context& ctx, const SetTenantReportedVersionParams& arg);
  Result<Tenant> SetTenantWgPublicKey(const Context& ctx, const SetTenantWgPublicKeyParams& arg);
  Result<Tenant> StartPreviewRetirementObservation(
      const Context& ctx, const StartPreviewRetirementObservationParams& arg);
  Result<Tenant> UpdateTenant(const Context& ctx, const UpdateTenantParams& arg);
  Result<Tenant> UpdateTenantState(const Context& ctx, const UpdateTenantStateParams& arg);
  // The same, only while the tenant is still in state `from`: no rows when
  // it moved meanwhile.
  Result<Tenant> MoveTenantState(const Context& ctx, const UpdateTenantStateParams& arg,
                                 std::string_view from);

  // --- workload ---
  Status ActivateWorkloadRevision(const Context& ctx, const ActivateWorkloadRevisionParams& arg);
  Result<EnsureTenantWorkloadRow> EnsureTenantWorkload(const Context& ctx,
                                                       const EnsureTenantWorkloadParams& arg);
  Result<GetWorkloadByTenantRow> GetWorkloadByTenant(const Context& ctx,
                                                     const std::optional<std::string>& tenant_id);
  Result<WorkloadRevision> GetWorkloadRevision(const Context& ctx, const std::string& id);
  Status RetireOtherWorkloadRevisions(const Context& ctx,
                                      const RetireOtherWorkloadRevisionsParams& arg);
  Status SetWorkloadActiveRevision(const Context& ctx, const SetWorkloadActiveRevisionParams& arg);
  Status UpdateWorkloadRevisionEndpoint(const Context& ctx,
                                        const UpdateWorkloadRevisionEndpointParams& arg);
  Result<WorkloadRevision> UpsertWorkloadRevision(const Context& ctx,
                                                  const UpsertWorkloadRevisionParams& arg);

 private:
  DBTX* db_;
  std::shared_ptr<const SecretCipher> cipher_;
};

// A query object on the given pool or transaction (see Queries).
inline Queries New(DBTX& db, std::shared_ptr<const SecretCipher> cipher = nullptr) {
  return Queries(db, std::move(cipher));
}

}  // namespace steerd::db
