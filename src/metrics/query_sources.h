/*
 * Adapts one statements object to four of the source interfaces that the collectors read from.
 * Each list read runs its statement and passes the outcome to Convert with a lambda that builds
 * one output row; the drill read does the same by hand because it yields a single record. Errors
 * are passed on unchanged, so a caller can tell a failed read from an empty table.
 */
#pragma once

// The control database's metrics reads as the collectors' sources. A
// template over the statements, so this module does not link the statement
// catalogue: start-up instantiates it with the metrics statements, whose six
// reads return records with the same field names.

#include <utility>
#include <vector>

#include "metrics/sources.h"

namespace steerd::metrics {

// Collectors run in parallel during a scrape, so an instance shared between several of them needs
// a Queries type that allows concurrent calls.
template <typename Queries>
class QuerySources final : public FleetSource,
                           public OpenAICredentialSource,
                           public BackupSource,
                           public DrillSource {
 public:
  explicit QuerySources(Queries q) : q_(std::move(q)) {}

  Result<std::vector<TenantStateRow>> MetricsTenantStates(const Context& ctx) override {
    return Convert<TenantStateRow>(q_.MetricsTenantStates(ctx), [](const auto& r) {
      // Rows are filled by position, so the order here must follow the struct in sources.h.
      return TenantStateRow{r.Slug, r.Kind, r.State, r.DeploymentState, r.DeploymentUpdatedAt};
    });
  }
  Result<std::vector<WorkloadRevisionRow>> MetricsWorkloadRevisions(const Context& ctx) override {
    return Convert<WorkloadRevisionRow>(q_.MetricsWorkloadRevisions(ctx), [](const auto& r) {
      return WorkloadRevisionRow{r.Name, r.Kind, r.State, r.Revisions, r.OldestCreatedAt};
    });
  }
  Result<std::vector<ServiceWorkloadRow>> MetricsServiceWorkloads(const Context& ctx) override {
    return Convert<ServiceWorkloadRow>(q_.MetricsServiceWorkloads(ctx), [](const auto& r) {
      return ServiceWorkloadRow{r.WorkloadKey, r.ObservedState, r.LastCheckedAt};
    });
  }
  Result<std::vector<OpenAICredentialRow>> MetricsTenantOpenAICredentials(
      const Context& ctx) override {
    return Convert<OpenAICredentialRow>(q_.MetricsTenantOpenAICredentials(ctx), [](const auto& r) {
      return OpenAICredentialRow{r.Slug, r.HasCredential};
    });
  }
  Result<std::vector<TenantBackupRow>> MetricsTenantBackups(const Context& ctx) override {
    return Convert<TenantBackupRow>(q_.MetricsTenantBackups(ctx), [](const auto& r) {
      return TenantBackupRow{r.Slug, r.LastOkAt, r.LatestStatus, r.LastRestoreTestedAt};
    });
  }
  Result<RestoreDrillRow> MetricsRestoreDrill(const Context& ctx) override {
    auto r = q_.MetricsRestoreDrill(ctx);
    if (!r) return Fail(r.error());
    // The three endpoint counts are adjacent integers: swapping two would still compile and serve
    // wrong numbers.
    return RestoreDrillRow{r->LastOkAt, r->LatestStatus, r->EndpointsTotal, r->EndpointsEqual,
                           r->EndpointsDiscounted};
  }

 private:
  // Out is named by the caller, the other types are deduced. A successful read without rows gives
  // an empty vector, not an error.
  template <typename Out, typename Rows, typename F>
  static Result<std::vector<Out>> Convert(Rows rows, F f) {
    if (!rows) return Fail(rows.error());
    std::vector<Out> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(f(r));
    return out;
  }

  Queries q_;
};

}  // namespace steerd::metrics
