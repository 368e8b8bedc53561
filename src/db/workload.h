#pragma once

// Row and parameter records of the statements on managed_workload and
// workload_revision; parameter fields in placeholder order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace steerd::db {

// One row of managed_workload, in table order (the observation columns last).
struct ManagedWorkload {
  std::string ID;
  std::optional<std::string> TenantID;
  std::string WorkloadKey;
  std::string Kind;
  std::string DesiredImage;
  std::optional<std::string> DesiredDigest;
  std::string DesiredState;
  std::optional<std::string> ActiveRevisionID;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string ObservedState;
  std::optional<std::string> LastError;
  std::optional<int64_t> LastCheckedAt;

  bool operator==(const ManagedWorkload&) const = default;
};

// One row of workload_revision.
struct WorkloadRevision {
  std::string ID;
  std::string WorkloadID;
  std::string ImageRef;
  std::string ImageDigest;
  std::string ContainerName;
  std::string ContainerID;
  std::string Endpoint;
  std::string State;
  std::optional<std::string> LastError;
  int64_t CreatedAt = 0;
  std::optional<int64_t> ReadyAt;
  std::optional<int64_t> ActivatedAt;
  std::optional<int64_t> RetiredAt;
  int64_t UpdatedAt = 0;

  bool operator==(const WorkloadRevision&) const = default;
};

// The written row holds every column, so it is the row itself.
using UpsertWorkloadRevisionParams = WorkloadRevision;

// A tenant's workload as its statements return it: the observation columns
// stand ahead of the two instants.
struct TenantWorkloadColumns {
  std::string ID;
  std::optional<std::string> TenantID;
  std::string WorkloadKey;
  std::string Kind;
  std::string DesiredImage;
  std::optional<std::string> DesiredDigest;
  std::string DesiredState;
  std::optional<std::string> ActiveRevisionID;
  std::string ObservedState;
  std::optional<std::string> LastError;
  std::optional<int64_t> LastCheckedAt;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool operator==(const TenantWorkloadColumns&) const = default;
};
struct EnsureTenantWorkloadRow : TenantWorkloadColumns {};
struct GetWorkloadByTenantRow : TenantWorkloadColumns {};

struct ActivateWorkloadRevisionParams {
  std::string ID;
  std::optional<int64_t> ActivatedAt;
};

struct ActivateWorkloadRevisionsParams {
  std::vector<std::string> IDs;
  int64_t ActivatedAt = 0;
};

struct EnsureTenantWorkloadParams {
  std::string ID;
  std::optional<std::string> TenantID;
  std::string WorkloadKey;
  std::string Kind;
  std::string DesiredImage;
  std::optional<std::string> DesiredDigest;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

// A tenant's workload with the columns of its active revision that a pass
// compares with what runs; those are absent when the workload has no active
// revision or its row is gone.
struct ListWorkloadActiveRevisionsRow {
  std::string TenantID;
  std::string ID;
  std::optional<std::string> ActiveRevisionID;
  std::optional<std::string> Endpoint;
  std::optional<std::string> ContainerID;
  std::optional<std::string> ContainerName;

  bool operator==(const ListWorkloadActiveRevisionsRow&) const = default;
};

// A tenant's workload with the number of its live revisions (neither retired
// nor failed).
struct ListWorkloadLiveCountsRow {
  std::string TenantID;
  std::string ID;
  std::optional<std::string> ActiveRevisionID;
  int64_t Live = 0;

  bool operator==(const ListWorkloadLiveCountsRow&) const = default;
};

struct ListWorkloadRevisionStatesRow {
  std::string ID;
  std::string WorkloadID;
  std::string State;

  bool operator==(const ListWorkloadRevisionStatesRow&) const = default;
};

struct ListWorkloadRevisionsParams {
  std::vector<std::string> IDs;
  std::vector<std::string> LiveOfWorkloadIDs;
};

// Per workload, the one revision it keeps.
struct RetireOtherLiveWorkloadRevisionsParams {
  std::vector<std::string> WorkloadIDs;
  std::vector<std::string> KeptIDs;
  int64_t RetiredAt = 0;
};

struct RetireOtherWorkloadRevisionsParams {
  std::string WorkloadID;
  std::string ID;
  std::optional<int64_t> RetiredAt;
};

struct SetWorkloadActiveRevisionParams {
  std::string ID;
  std::optional<std::string> ActiveRevisionID;
  int64_t UpdatedAt = 0;
};

struct SetWorkloadActiveRevisionsParams {
  std::vector<std::string> IDs;
  std::vector<std::string> ActiveRevisionIDs;
  int64_t UpdatedAt = 0;
};

struct UpdateWorkloadRevisionEndpointParams {
  std::string ID;
  std::string Endpoint;
  std::string ContainerID;
  std::string ContainerName;
  int64_t UpdatedAt = 0;
};

struct UpdateWorkloadRevisionEndpointsParams {
  std::vector<std::string> IDs;
  std::vector<std::string> Endpoints;
  std::vector<std::string> ContainerIDs;
  std::vector<std::string> ContainerNames;
  int64_t UpdatedAt = 0;
};

}  // namespace steerd::db
