/*
 * Declares the read-only calls that gather metrics on drills, backups, credentials, deployments
 * and workloads. None takes more than a Context, since the filters are fixed in the statements.
 */
#pragma once

// The statements of the metrics rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/metrics.h"
#include "db/models.h"
#include "db/query_handle.h"

namespace steerd::db {

class MetricsQueries {
 public:
  explicit MetricsQueries(QueryHandle handle) : h_(std::move(handle)) {}

  // The single-row read of this class; the others return lists.
  Result<MetricsRestoreDrillRow> MetricsRestoreDrill(const Context& ctx);
  Result<std::vector<MetricsServiceWorkloadsRow>> MetricsServiceWorkloads(const Context& ctx);
  Result<std::vector<MetricsTenantBackupsRow>> MetricsTenantBackups(const Context& ctx);
  Result<std::vector<MetricsTenantOpenAICredentialsRow>> MetricsTenantOpenAICredentials(
      const Context& ctx);
  // Covers tenants in every state, unlike the backup and credential reads, which pick by state and
  // kind.
  Result<std::vector<MetricsTenantStatesRow>> MetricsTenantStates(const Context& ctx);
  Result<std::vector<MetricsWorkloadRevisionsRow>> MetricsWorkloadRevisions(const Context& ctx);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
