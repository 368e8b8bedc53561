/*
 * Defines one plain record per metrics statement, filled by position and compared field by field.
 */
#pragma once

// Records of the metrics reads. No field may be absent: the statements turn
// every missing value into 0 or the empty text.

#include <cstdint>
#include <string>

namespace steerd::db {

struct MetricsRestoreDrillRow {
  // Finish time of the last ok drill; the fields below describe the last finished drill, whatever
  // its status.
  int64_t LastOkAt = 0;
  std::string LatestStatus;
  int64_t EndpointsTotal = 0;
  int64_t EndpointsEqual = 0;
  int64_t EndpointsDiscounted = 0;

  bool operator==(const MetricsRestoreDrillRow&) const = default;
};

struct MetricsTenantBackupsRow {
  std::string Slug;
  int64_t LastOkAt = 0;
  std::string LatestStatus;
  int64_t LastRestoreTestedAt = 0;

  bool operator==(const MetricsTenantBackupsRow&) const = default;
};

struct MetricsTenantOpenAICredentialsRow {
  std::string Slug;
  // False means the tenant is listed but has no credential row.
  bool HasCredential = false;

  bool operator==(const MetricsTenantOpenAICredentialsRow&) const = default;
};

struct MetricsTenantStatesRow {
  std::string Slug;
  std::string Kind;
  std::string State;
  // Reads 'none', not the empty text, when the tenant has no deployment.
  std::string DeploymentState;
  int64_t DeploymentUpdatedAt = 0;

  bool operator==(const MetricsTenantStatesRow&) const = default;
};

struct MetricsServiceWorkloadsRow {
  std::string WorkloadKey;
  std::string ObservedState;
  int64_t LastCheckedAt = 0;

  bool operator==(const MetricsServiceWorkloadsRow&) const = default;
};

struct MetricsWorkloadRevisionsRow {
  // The tenant's slug, or the key without its "service:" prefix for a workload that has no tenant.
  std::string Name;
  std::string Kind;
  std::string State;
  int64_t Revisions = 0;
  // Creation time of the oldest revision in the group, not of the latest change.
  int64_t OldestCreatedAt = 0;

  bool operator==(const MetricsWorkloadRevisionsRow&) const = default;
};

}  // namespace steerd::db
