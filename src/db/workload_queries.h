#pragma once

// The statements of the workload rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "db/query_handle.h"
#include "db/workload.h"

namespace steerd::db {

class WorkloadQueries {
 public:
  explicit WorkloadQueries(QueryHandle handle) : h_(std::move(handle)) {}

  Status ActivateWorkloadRevision(const Context& ctx, const ActivateWorkloadRevisionParams& arg);
  Status ActivateWorkloadRevisions(const Context& ctx, const ActivateWorkloadRevisionsParams& arg);
  Result<EnsureTenantWorkloadRow> EnsureTenantWorkload(const Context& ctx,
                                                       const EnsureTenantWorkloadParams& arg);
  Result<GetWorkloadByTenantRow> GetWorkloadByTenant(const Context& ctx,
                                                     const std::optional<std::string>& tenant_id);
  Result<WorkloadRevision> GetWorkloadRevision(const Context& ctx, const std::string& id);
  // The workloads of many tenants; a tenant without one is missing.
  Result<std::vector<GetWorkloadByTenantRow>> ListWorkloadsByTenants(
      const Context& ctx, const std::vector<std::string>& tenant_ids);
  // The workloads of many tenants with their active revisions' endpoints and
  // units; a tenant without a workload is missing.
  Result<std::vector<ListWorkloadActiveRevisionsRow>> ListWorkloadActiveRevisions(
      const Context& ctx, const std::vector<std::string>& tenant_ids);
  // The workloads of many tenants with how many live revisions each has; a
  // tenant without a workload is missing.
  Result<std::vector<ListWorkloadLiveCountsRow>> ListWorkloadLiveCounts(
      const Context& ctx, const std::vector<std::string>& tenant_ids);
  // The workload and state of each named revision that exists.
  Result<std::vector<ListWorkloadRevisionStatesRow>> ListWorkloadRevisionStates(
      const Context& ctx, const std::vector<std::string>& ids);
  // The named revisions and the live ones of the named workloads; a revision
  // both named and live comes twice.
  Result<std::vector<WorkloadRevision>> ListWorkloadRevisions(
      const Context& ctx, const ListWorkloadRevisionsParams& arg);
  Status RetireOtherLiveWorkloadRevisions(const Context& ctx,
                                          const RetireOtherLiveWorkloadRevisionsParams& arg);
  Status RetireOtherWorkloadRevisions(const Context& ctx,
                                      const RetireOtherWorkloadRevisionsParams& arg);
  Status SetWorkloadActiveRevision(const Context& ctx, const SetWorkloadActiveRevisionParams& arg);
  Status SetWorkloadActiveRevisions(const Context& ctx,
                                    const SetWorkloadActiveRevisionsParams& arg);
  Status UpdateWorkloadRevisionEndpoint(const Context& ctx,
                                        const UpdateWorkloadRevisionEndpointParams& arg);
  Status UpdateWorkloadRevisionEndpoints(const Context& ctx,
                                         const UpdateWorkloadRevisionEndpointsParams& arg);
  Result<WorkloadRevision> UpsertWorkloadRevision(const Context& ctx,
                                                  const UpsertWorkloadRevisionParams& arg);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
