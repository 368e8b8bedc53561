/*
 * Declares the typed calls on snapshot instances, on the tenant state moves tied to them and on a
 * tenant's backup listing. They share one query handle and no other state, so what one call leaves
 * for the next lives in the database. A promote request, for example, is stamped by
 * RequestSnapshotPromote, found by GetPromotingTrialBySource and removed by ClearSnapshotPromote.
 */
#pragma once

// The statements of the snapshot rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/backup.h"
#include "db/models.h"
#include "db/query_handle.h"
#include "db/snapshot.h"

namespace steerd::db {

class SnapshotQueries {
 public:
  explicit SnapshotQueries(QueryHandle handle) : h_(std::move(handle)) {}

  // ClaimTenantForPromote and RequestTrialReset are compare-and-set moves of a
  // tenant's state, RequestSnapshotPromote a first-request-wins stamp: a lost
  // race is the kNoRows error with nothing changed. A promote request
  // without its instant is refused (kValidation).
  Result<Tenant> ClaimTenantForPromote(const Context& ctx, const ClaimTenantForPromoteParams& arg);
  // Clears the recorded error along with the restore instant.
  Status ClearSnapshotInstanceRestore(const Context& ctx, const std::string& tenant_id);
  // Needed before another promote request of the same copy can be accepted.
  Status ClearSnapshotPromote(const Context& ctx, const std::string& tenant_id);
  Result<int64_t> CountLiveImportTrialsBySource(const Context& ctx,
                                                const std::string& source_tenant_id);
  // Sources with no live import trial get no record, so absence means zero.
  Result<std::vector<LiveImportTrialCount>> CountLiveImportTrialsBySources(
      const Context& ctx, const std::vector<std::string>& source_tenant_ids);
  Result<int64_t> CountLiveSnapshotInstances(const Context& ctx);
  Result<int64_t> CountLiveSnapshotInstancesBySource(const Context& ctx,
                                                     const std::string& source_tenant_id);
  Result<SnapshotInstance> CreateSnapshotInstance(const Context& ctx,
                                                  const CreateSnapshotInstanceParams& arg);
  // Gives the copy with the oldest pending request.
  Result<Tenant> GetPromotingTrialBySource(const Context& ctx, const std::string& source_tenant_id);
  Result<SnapshotInstance> GetSnapshotInstance(const Context& ctx, const std::string& tenant_id);
  // Of several import trials of one backup, the newest.
  Result<SnapshotInstance> GetSnapshotInstanceByBackup(
      const Context& ctx, const GetSnapshotInstanceByBackupParams& arg);
  // Instances of an archived source are included whatever their expiry.
  Result<std::vector<Tenant>> ListExpiredSnapshotInstances(const Context& ctx, int64_t now);
  // Copies without an instance are left out and the order is open: match on TenantID.
  Result<std::vector<ListSnapshotInstancesByTenantsRow>> ListSnapshotInstancesByTenants(
      const Context& ctx, const std::vector<std::string>& tenant_ids);
  // Newest first and at most Limit rows; forgotten backups are skipped.
  Result<std::vector<Backup>> ListSelfBackups(const Context& ctx, const ListSelfBackupsParams& arg);
  // Archived copies are included, newest first.
  Result<std::vector<ListSnapshotInstancesBySourceRow>> ListSnapshotInstancesBySource(
      const Context& ctx, const std::string& source_tenant_id);
  // The same copies as full tenant rows, oldest first.
  Result<std::vector<Tenant>> ListSnapshotTenantsBySource(const Context& ctx,
                                                          const std::string& source_tenant_id);
  // Clears an earlier error too.
  Status MarkSnapshotInstanceRestored(const Context& ctx,
                                      const MarkSnapshotInstanceRestoredParams& arg);
  Result<SnapshotInstance> RequestSnapshotPromote(const Context& ctx,
                                                  const RequestSnapshotPromoteParams& arg);
  Result<Tenant> RequestTrialReset(const Context& ctx, const RequestTrialResetParams& arg);
  // An empty Error clears the stored one.
  Status SetSnapshotInstanceError(const Context& ctx, const SetSnapshotInstanceErrorParams& arg);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
