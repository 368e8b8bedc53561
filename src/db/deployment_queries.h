#pragma once

// The statements of the deployment rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/deployment.h"
#include "db/models.h"
#include "db/query_handle.h"

namespace steerd::db {

class DeploymentQueries {
 public:
  explicit DeploymentQueries(QueryHandle handle) : h_(std::move(handle)) {}

  Result<TenantDeployment> CreateDeployment(const Context& ctx, const CreateDeploymentParams& arg);
  Result<TenantDeployment> GetDeploymentByTenant(const Context& ctx, const std::string& tenant_id);
  Result<std::vector<TenantDeployment>> ListDeploymentsByTenants(
      const Context& ctx, const std::vector<std::string>& tenant_ids);
  // The deployments of the tenants that are not to run (core::NotToRun),
  // but for archived ephemeral ones, whose workloads are not recorded
  // stopped, or are with an error, and of the active tenants whose workloads
  // are recorded stopped, each with its tenant; at most `Limit`, by slug,
  // after `After`.
  Result<std::vector<ListStandbyDeploymentsRow>> ListStandbyDeployments(
      const Context& ctx, const ListStandbyDeploymentsParams& arg);
  Result<TenantDeployment> SetDeploymentImagePin(const Context& ctx,
                                                 const SetDeploymentImagePinParams& arg);
  // The workloads recorded stopped, with the error given (none when absent),
  // while the tenant is not to run; the image they last ran stays. A tenant
  // to run again (or gone) is "no rows".
  Result<TenantDeployment> SetDeploymentStopped(const Context& ctx,
                                                const SetDeploymentStoppedParams& arg);
  // The error of a deployment recorded stopped, while the tenant is not to
  // run; otherwise "no rows".
  Result<TenantDeployment> SetStoppedDeploymentError(const Context& ctx,
                                                     const SetStoppedDeploymentErrorParams& arg);
  Result<TenantDeployment> UpdateDeploymentActual(const Context& ctx,
                                                  const UpdateDeploymentActualParams& arg);
  Result<TenantDeployment> UpdateDeploymentDesired(const Context& ctx,
                                                   const UpdateDeploymentDesiredParams& arg);
  Result<std::vector<TenantDeployment>> UpdateDeploymentDesiredImages(
      const Context& ctx, const UpdateDeploymentDesiredImagesParams& arg);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
