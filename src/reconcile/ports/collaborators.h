#pragma once

// What the reconciler needs of the components that do the work: the workload
// runtime, the route and mail ensurers, the edge, side services, the tenant
// database manager, the AI credential issuer, the backup service, the snapshot
// restorer and the preview listers; and the plain values that cross them.

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "reconcile/ports/tenant_runtime.h"

namespace steerd::reconcile::inline ports {

// One running workload revision as the workload runtime reports it.
struct RuntimeObservation {
  std::string RevisionID;
  std::string ImageDigest;
  std::string ContainerID;
  std::string ContainerName;
  std::string Endpoint;  // host:port

  bool operator==(const RuntimeObservation&) const = default;
};

// A tenant database as the database manager reports it.
struct TenantDB {
  std::string Cluster;
  std::string DBName;
  std::string AppDSN;
  std::string DirectDSN;

  bool operator==(const TenantDB&) const = default;
};

// A route the reconciler wants the edge to serve.
struct RouteSpec {
  std::string TenantID;
  std::string Host;
  std::string UpstreamKind;  // "hosted_internal" or "wireguard"
  std::string UpstreamTarget;

  bool operator==(const RouteSpec&) const = default;
};

// One captured import bookkeeping table: its name and its rows as one text.
struct ImportTable {
  std::string Name;
  std::string Rows;

  bool operator==(const ImportTable&) const = default;
};

// A tenant's own import bookkeeping, kept across a promote.
struct ImportRecord {
  std::vector<ImportTable> Tables;

  bool operator==(const ImportRecord&) const = default;
};

// A restore of a backup snapshot into a tenant.
struct SnapshotRestoreRequest {
  std::string TenantID;
  std::string Slug;
  std::string SnapshotRef;
  std::string AppDSN;
  std::string DirectDSN;
  std::string BlobRef;
  std::string AuthMode;

  bool operator==(const SnapshotRestoreRequest&) const = default;
};

struct SnapshotRestoreResult {
  std::string ImagePin;
  std::string ArchivePath;
  std::string Spool;

  bool operator==(const SnapshotRestoreResult&) const = default;
};

// The workload runtime.
class NodeRunner {
 public:
  virtual ~NodeRunner() = default;
  // The one running unit of that revision.
  virtual Result<RuntimeObservation> ActiveObservation(const Context& ctx,
                                                       const std::string& tenant_id,
                                                       const std::string& revision_id) = 0;
  // Where the newest started generation listens; empty keeps the default
  // upstream.
  virtual Result<std::string> Endpoint(const Context& ctx, const std::string& tenant_id,
                                       const std::string& slug) = 0;
  // The newest started generation (an empty slug finds the tenant by id).
  virtual Result<RuntimeObservation> Observation(const Context& ctx, const std::string& tenant_id,
                                                 const std::string& slug) = 0;
  // Stops every generation whose endpoint is not its tenant's kept target,
  // including every generation of a tenant missing from the map.
  virtual Status Prune(const Context& ctx, const std::map<std::string, std::string>& keep) = 0;
  virtual Status Seed(const Context& ctx, const std::string& slug) = 0;
  // Starts a new generation; the answer is the image reference it started.
  virtual Result<std::string> StartTenant(const Context& ctx, const TenantSpec& spec) = 0;
  virtual Status Stop(const Context& ctx, const std::string& slug) = 0;
  // Whether a running generation already matches the given TenantSpec.
  virtual Result<bool> TenantOnImage(const Context& ctx, const TenantSpec& spec) = 0;
  virtual Status WaitReady(const Context& ctx, const std::string& slug) = 0;

  // Bracket one reconcile pass. In between, the runtime may answer every
  // question of the pass from one observation of the host, kept in step with
  // what it starts and stops itself; outside a pass every answer is read
  // afresh.
  virtual void BeginPass() {}
  virtual void EndPass() {}
};

class RouteEnsurer {
 public:
  virtual ~RouteEnsurer() = default;
  // Afterwards an active route row for the host carries the given tenant,
  // kind and target.
  virtual Status EnsureRoute(const Context& ctx, const RouteSpec& route) = 0;
};

class MailEnsurer {
 public:
  virtual ~MailEnsurer() = default;
  // Afterwards the tenant has a mail address; an existing one stays.
  virtual Status EnsureAddress(const Context& ctx, const std::string& tenant_id,
                               const std::string& slug) = 0;
};

class EdgeSyncer {
 public:
  virtual ~EdgeSyncer() = default;
  // Returns once the edge serves the host, or fails.
  virtual Status AwaitRoute(const Context& ctx, const std::string& host) = 0;
  // The edge configuration matches the active routes.
  virtual Status Sync(const Context& ctx) = 0;
};

// A side service brought to its desired state every pass and made final only
// after the edge has loaded a configuration.
class AuxiliaryReconciler {
 public:
  virtual ~AuxiliaryReconciler() = default;
  virtual Status Commit(const Context& ctx) = 0;
  virtual Status Reconcile(const Context& ctx) = 0;
};

class TenantDBManager {
 public:
  virtual ~TenantDBManager() = default;
  // Derived without touching any server.
  virtual std::string AccessSigningKey(const std::string& tenant_id) = 0;
  virtual Result<ImportRecord> CaptureImportRecord(const Context& ctx, const std::string& tenant_id,
                                                   const std::string& slug) = 0;
  // Computed without touching any server.
  virtual TenantDB DescribeDatabase(const std::string& tenant_id, const std::string& slug) = 0;
  virtual Status DropDatabase(const Context& ctx, const std::string& tenant_id,
                              const std::string& slug) = 0;
  // Creates or repairs the role and database, keeping existing data.
  virtual Result<TenantDB> EnsureDatabase(const Context& ctx, const std::string& tenant_id,
                                          const std::string& slug) = 0;
  // Drops and recreates the database, empty.
  virtual Result<TenantDB> ResetDatabase(const Context& ctx, const std::string& tenant_id,
                                         const std::string& slug) = 0;
  virtual Status RestoreImportRecord(const Context& ctx, const std::string& tenant_id,
                                     const std::string& slug, const ImportRecord& record) = 0;
};

// A tenant as the AI credential issuer tells its keys apart.
struct CredentialHolder {
  std::string TenantID;
  std::string Slug;
  std::string Kind;

  bool operator==(const CredentialHolder&) const = default;
};

// AI keys by tenant id. A pass looks one up for each of thousands of tenants,
// so they are hashed rather than ordered.
using CredentialKeys = std::unordered_map<std::string, std::string>;

class OpenAIIssuer {
 public:
  virtual ~OpenAIIssuer() = default;
  // The stored key; mints none.
  virtual Result<std::string> CredentialFor(const Context& ctx, const std::string& tenant_id,
                                            const std::string& slug, const std::string& kind) = 0;
  // What CredentialFor answers for each of the holders, by tenant id, from a
  // fixed number of reads. A holder it could not answer for (its read
  // failed) is left out, to be asked for on its own.
  virtual CredentialKeys StoredCredentials(const Context& ctx,
                                           const std::vector<CredentialHolder>& holders) = 0;
  // The key, minted and stored when missing.
  virtual Result<std::string> EnsureCredential(const Context& ctx, const std::string& tenant_id,
                                               const std::string& slug,
                                               const std::string& kind) = 0;
  virtual Status RevokeCredential(const Context& ctx, const std::string& tenant_id,
                                  const std::string& slug, const std::string& kind) = 0;
  // Revokes what a key minted for the slug left at the issuer when no stored
  // credential records it any more (its tenant's rows went after the mint);
  // for a slug no tenant has.
  virtual Status RevokeUnrecorded(const Context& ctx, const std::string& slug,
                                  const std::string& kind) = 0;
};

class BackupRunner {
 public:
  virtual ~BackupRunner() = default;
  virtual Status ForgetTenant(const Context& ctx, const std::string& tenant_id) = 0;
  virtual Status LoadArchive(const Context& ctx, const std::string& tenant_id,
                             const std::string& endpoint, const std::string& archive_path) = 0;
  virtual Status PreImportBackup(const Context& ctx, const std::string& tenant_id) = 0;
  // Backs the trial up and returns the new snapshot reference.
  virtual Result<std::string> PromoteArchive(const Context& ctx,
                                             const std::string& trial_tenant_id) = 0;
  virtual Status ReplayErasures(const Context& ctx, const std::string& source_tenant_id,
                                const std::string& copy_tenant_id, const std::string& endpoint) = 0;
};

class SnapshotRestorer {
 public:
  virtual ~SnapshotRestorer() = default;
  virtual Result<SnapshotRestoreResult> RestoreSnapshot(const Context& ctx,
                                                        const SnapshotRestoreRequest& req) = 0;
};

class PreviewTagLister {
 public:
  virtual ~PreviewTagLister() = default;
  virtual Result<std::vector<std::string>> ListTags(const Context& ctx) = 0;
};

class PreviewBranchLister {
 public:
  virtual ~PreviewBranchLister() = default;
  virtual Result<std::vector<std::string>> ListBranches(const Context& ctx) = 0;
};

// Deletes a tenant's blob directory.
using StoragePurger = std::function<Status(const Context& ctx, const std::string& slug)>;

}  // namespace steerd::reconcile::inline ports
