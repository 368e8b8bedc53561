/*
 * Declares the typed calls that read and write service workloads and service routes, run through
 * one query handle that the constructor moves in, with failures handed back in the returned Result
 * or Status.
 */
#pragma once

// The statements of the service rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "db/query_handle.h"
#include "db/service.h"

namespace steerd::db {

class ServiceQueries {
 public:
  explicit ServiceQueries(QueryHandle handle) : h_(std::move(handle)) {}

  Result<ManagedWorkload> EnsureServiceWorkload(const Context& ctx,
                                                const EnsureServiceWorkloadParams& arg);
  Result<ManagedWorkload> GetServiceWorkloadByKey(const Context& ctx,
                                                  const std::string& workload_key);
  Result<std::vector<ServiceRoute>> ListActiveServiceRoutes(const Context& ctx);
  Status UpdateServiceWorkloadStatus(const Context& ctx,
                                     const UpdateServiceWorkloadStatusParams& arg);
  Result<ServiceRoute> UpsertServiceRoute(const Context& ctx, const UpsertServiceRouteParams& arg);

 private:
  // Set once at construction and shared by the calls above, which hold no other state between
  // them.
  QueryHandle h_;
};

}  // namespace steerd::db
