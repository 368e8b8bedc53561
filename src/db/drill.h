#pragma once

// Records of the restore-drill statements: the drill row, the column lists of
// the drill scheduler's and the operators' reads, and the parameter records
// (fields in placeholder order).

#include <cstdint>
#include <optional>
#include <string>

namespace steerd::db {

// One row of restore_drill.
struct RestoreDrill {
  std::string ID;
  std::string TenantID;
  std::string BackupID;
  std::string NodeID;
  int64_t StartedAt = 0;
  std::optional<int64_t> FinishedAt;
  std::string Status;
  std::optional<int64_t> EndpointsTotal;
  std::optional<int64_t> EndpointsEqual;
  std::optional<int64_t> EndpointsDiscounted;
  std::optional<std::string> Error;
  int64_t CreatedAt = 0;
  std::string Kind;

  bool operator==(const RestoreDrill&) const = default;
};

// The written row holds every column, so it is the row itself.
using CreateRestoreDrillParams = RestoreDrill;

struct FinishRestoreDrillParams {
  std::string ID;
  std::optional<int64_t> FinishedAt;
  std::string Status;
  std::optional<int64_t> EndpointsTotal;
  std::optional<int64_t> EndpointsEqual;
  std::optional<int64_t> EndpointsDiscounted;
  std::optional<std::string> Error;
};

struct ListRestoreDrillsByTenantParams {
  std::string TenantID;
  int32_t Limit = 0;
  int32_t Offset = 0;
};

// A drill with the name of its node (empty when the node row is gone).
struct ListRestoreDrillsByTenantRow {
  std::string ID;
  std::string TenantID;
  std::string BackupID;
  std::string NodeID;
  int64_t StartedAt = 0;
  std::optional<int64_t> FinishedAt;
  std::string Status;
  std::optional<int64_t> EndpointsTotal;
  std::optional<int64_t> EndpointsEqual;
  std::optional<int64_t> EndpointsDiscounted;
  std::optional<std::string> Error;
  int64_t CreatedAt = 0;
  std::string Kind;
  std::string NodeName;

  bool operator==(const ListRestoreDrillsByTenantRow&) const = default;
};

// The tenant and the backup a drill should restore.
struct NextRestoreDrillCandidateRow {
  std::string TenantID;
  std::string Slug;
  std::string BackupID;
  std::string SnapshotRef;
  std::optional<int64_t> RestoreTestedAt;

  bool operator==(const NextRestoreDrillCandidateRow&) const = default;
};

// The same fields as NextRestoreDrillCandidateRow.
using RestoreDrillCandidateForTenantRow = NextRestoreDrillCandidateRow;

// The drill that runs, with its tenant's slug.
struct RunningRestoreDrillRow {
  std::string ID;
  std::string TenantID;
  int64_t StartedAt = 0;
  std::string Slug;

  bool operator==(const RunningRestoreDrillRow&) const = default;
};

}  // namespace steerd::db
