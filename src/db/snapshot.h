#pragma once

// Row and parameter records of the snapshot statements: the snapshot
// instances, the compare-and-set moves of a tenant's state that go with them
// and a tenant's own backup listing. Parameter fields in placeholder order.

#include <cstdint>
#include <optional>
#include <string>

namespace steerd::db {

// One row of snapshot_instance, keyed by the copy's tenant id.
struct SnapshotInstance {
  std::string TenantID;
  std::string SourceTenantID;
  std::string BackupID;
  int64_t ExpiresAt = 0;
  std::optional<int64_t> RestoredAt;
  std::optional<std::string> Error;
  int64_t CreatedAt = 0;
  std::string Purpose;
  std::optional<int64_t> PromoteRequestedAt;

  bool operator==(const SnapshotInstance&) const = default;
};

// A copy's instance with the digest of the backup it was made from; no digest
// when that backup row is gone.
struct ListSnapshotInstancesByTenantsRow : SnapshotInstance {
  std::optional<std::string> BackupDigest;

  bool operator==(const ListSnapshotInstancesByTenantsRow&) const = default;
};

// How many live import trials one source tenant has.
struct LiveImportTrialCount {
  std::string SourceTenantID;
  int64_t Count = 0;

  bool operator==(const LiveImportTrialCount&) const = default;
};

// A snapshot instance without its promote request, with the copy's slug,
// state and public host.
struct ListSnapshotInstancesBySourceRow {
  std::string TenantID;
  std::string SourceTenantID;
  std::string BackupID;
  int64_t ExpiresAt = 0;
  std::optional<int64_t> RestoredAt;
  std::optional<std::string> Error;
  int64_t CreatedAt = 0;
  std::string Purpose;
  std::string Slug;
  std::string State;
  std::optional<std::string> PublicHost;

  bool operator==(const ListSnapshotInstancesBySourceRow&) const = default;
};

// State is the state to set, State_2 the state the tenant must be in.
struct ClaimTenantForPromoteParams {
  std::string ID;
  std::string State;
  int64_t UpdatedAt = 0;
  std::string State_2;
};

struct CreateSnapshotInstanceParams {
  std::string TenantID;
  std::string SourceTenantID;
  std::string BackupID;
  int64_t ExpiresAt = 0;
  std::optional<int64_t> RestoredAt;
  std::optional<std::string> Error;
  int64_t CreatedAt = 0;
  std::string Purpose;
};

struct GetSnapshotInstanceByBackupParams {
  std::string BackupID;
  std::string Purpose;
};

struct ListSelfBackupsParams {
  std::string TenantID;
  int32_t Limit = 0;
};

struct MarkSnapshotInstanceRestoredParams {
  std::string TenantID;
  std::optional<int64_t> RestoredAt;
};

struct RequestSnapshotPromoteParams {
  std::string TenantID;
  std::optional<int64_t> PromoteRequestedAt;
};

// State is the state to set, State_2 the state the tenant must be in.
struct RequestTrialResetParams {
  std::string ID;
  std::string State;
  std::optional<int64_t> ReseedRequestedAt;
  std::string State_2;
};

struct SetSnapshotInstanceErrorParams {
  std::string TenantID;
  std::optional<std::string> Error;
};

}  // namespace steerd::db
