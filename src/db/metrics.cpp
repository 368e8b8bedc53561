/*
 * Reads the figures behind the metrics, across tenants and services, without changing any row.
 * Each method runs one fixed statement without arguments and pairs it with a scan function that
 * fills the record by column position. The defaults for missing values are set in SQL with
 * COALESCE, because the records have no way to hold a null. A changed select list therefore needs
 * the same change in its scan function.
 */
#include "db/metrics_queries.h"
#include "db/run.h"

namespace steerd::db {
namespace {

// A workload key without its leading "service:" (only at the very start).
#define STEERD_SERVICE_NAME(key) \
  "CASE WHEN left(" key ", 8) = 'service:' THEN substr(" key ", 9) ELSE " key " END"

// The one-row subquery keeps a result row even when no drill has finished; the figures are then 0
// and the empty text. LastOkAt and the rest may come from different drills: with an ok drill
// finished at 100 and one of another status at 200, LastOkAt is 100 while the status and endpoint
// counts are those of 200. Unfinished drills are filtered out because PostgreSQL sorts nulls first
// in descending order, which would put them on top.
constexpr std::string_view kMetricsRestoreDrill =
    "-- name: MetricsRestoreDrill :one\n"
    "SELECT COALESCE((SELECT max(finished_at) FROM restore_drill WHERE status = 'ok'), "
    "0)::bigint,\n"
    "    COALESCE(l.status, ''), COALESCE(l.endpoints_total, 0),\n"
    "    COALESCE(l.endpoints_equal, 0), COALESCE(l.endpoints_discounted, 0)\n"
    "FROM (SELECT 1) AS one\n"
    "LEFT JOIN LATERAL (\n"
    "    SELECT status, endpoints_total, endpoints_equal, endpoints_discounted\n"
    "    FROM restore_drill WHERE finished_at IS NOT NULL\n"
    "    ORDER BY finished_at DESC LIMIT 1) l ON true";

// One pass over each tenant's backups gives all three figures.
constexpr std::string_view kMetricsTenantBackups =
    "-- name: MetricsTenantBackups :many\n"
    "SELECT t.slug, COALESCE(b.last_ok_at, 0), COALESCE(b.latest_status, ''),\n"
    "    COALESCE(b.last_restore_tested_at, 0)\n"
    "FROM tenant t\n"
    "JOIN tenant_storage s ON s.tenant_id = t.id\n"
    "LEFT JOIN LATERAL (\n"
    "    SELECT max(finished_at) FILTER (WHERE status = 'ok') AS last_ok_at,\n"
    "        (array_agg(status ORDER BY started_at DESC))[1] AS latest_status,\n"
    "        max(restore_tested_at) AS last_restore_tested_at\n"
    "    FROM backup WHERE tenant_id = t.id) b ON true\n"
    "WHERE t.kind IN ('tenant', 'preview') AND t.state = 'active' AND s.backup_policy = 'daily'\n"
    "ORDER BY t.slug";

// EXISTS keeps tenants without a credential in the list, marked false. Tenants still provisioning
// count too, but previews do not.
constexpr std::string_view kMetricsTenantOpenAICredentials =
    "-- name: MetricsTenantOpenAICredentials :many\n"
    "SELECT t.slug,\n"
    "    EXISTS (SELECT 1 FROM tenant_openai_credential c WHERE c.tenant_id = t.id)\n"
    "FROM tenant t\n"
    "WHERE t.kind = 'tenant' AND t.state IN ('provisioning', 'active')\n"
    "ORDER BY t.slug";

// Has no filter, so tenants of every kind and state appear; one without a deployment shows 'none'
// and 0.
constexpr std::string_view kMetricsTenantStates =
    "-- name: MetricsTenantStates :many\n"
    "SELECT t.slug, t.kind, t.state, COALESCE(d.actual_state, 'none'), COALESCE(d.updated_at, 0)\n"
    "FROM tenant t\n"
    "LEFT JOIN tenant_deployment d ON d.tenant_id = t.id\n"
    "ORDER BY t.slug";

// The prefix has eight characters, so the name starts at the ninth: 'service:api' becomes 'api'.
// The sort uses this shortened name.
constexpr std::string_view kMetricsServiceWorkloads =
    "-- name: MetricsServiceWorkloads :many\n"
    "SELECT " STEERD_SERVICE_NAME("workload_key") " AS name, observed_state,\n"
    "    COALESCE(last_checked_at, 0)\n"
    "FROM managed_workload\n"
    "WHERE kind = 'service'\n"
    "ORDER BY name";

// A workload without a tenant has no slug and falls back to its shortened key. Three revisions of
// one workload in the same state, created at 100, 200 and 300, give one row with 3 and 100. A
// state without revisions gives no row, not a zero count.
constexpr std::string_view kMetricsWorkloadRevisions =
    "-- name: MetricsWorkloadRevisions :many\n"
    "SELECT COALESCE(t.slug, " STEERD_SERVICE_NAME("w.workload_key") ") AS name, w.kind, r.state,\n"
    "    count(1), min(r.created_at)\n"
    "FROM workload_revision r\n"
    "JOIN managed_workload w ON w.id = r.workload_id\n"
    "LEFT JOIN tenant t ON t.id = w.tenant_id\n"
    "GROUP BY 1, w.kind, r.state";

#undef STEERD_SERVICE_NAME

Status ScanDrillHealth(const dbx::Row& row, MetricsRestoreDrillRow& r) {
  return row.Scan(r.LastOkAt, r.LatestStatus, r.EndpointsTotal, r.EndpointsEqual,
                  r.EndpointsDiscounted);
}

Status ScanTenantBackups(const dbx::Row& row, MetricsTenantBackupsRow& r) {
  return row.Scan(r.Slug, r.LastOkAt, r.LatestStatus, r.LastRestoreTestedAt);
}

Status ScanCredentialPresence(const dbx::Row& row, MetricsTenantOpenAICredentialsRow& r) {
  return row.Scan(r.Slug, r.HasCredential);
}

Status ScanTenantState(const dbx::Row& row, MetricsTenantStatesRow& r) {
  return row.Scan(r.Slug, r.Kind, r.State, r.DeploymentState, r.DeploymentUpdatedAt);
}

// WorkloadKey receives the shortened name, not the key as stored.
Status ScanServiceWorkload(const dbx::Row& row, MetricsServiceWorkloadsRow& r) {
  return row.Scan(r.WorkloadKey, r.ObservedState, r.LastCheckedAt);
}

Status ScanRevisionGroup(const dbx::Row& row, MetricsWorkloadRevisionsRow& r) {
  return row.Scan(r.Name, r.Kind, r.State, r.Revisions, r.OldestCreatedAt);
}

}  // namespace

// Can ask for exactly one row because the statement yields one even on an empty table.
Result<MetricsRestoreDrillRow> MetricsQueries::MetricsRestoreDrill(const Context& ctx) {
  return run::One<MetricsRestoreDrillRow>(h_.db(), ctx, kMetricsRestoreDrill, {}, ScanDrillHealth);
}

// Only active tenants and previews with a storage row and a daily policy are listed, those without
// any backup included. The latest status goes by start time: a backup started at 300 sets it,
// while LastOkAt may still be 250 from an earlier one.
Result<std::vector<MetricsTenantBackupsRow>> MetricsQueries::MetricsTenantBackups(
    const Context& ctx) {
  return run::Many<MetricsTenantBackupsRow>(h_.db(), ctx, kMetricsTenantBackups, {},
                                            ScanTenantBackups);
}

Result<std::vector<MetricsTenantOpenAICredentialsRow>>
MetricsQueries::MetricsTenantOpenAICredentials(const Context& ctx) {
  return run::Many<MetricsTenantOpenAICredentialsRow>(h_.db(), ctx, kMetricsTenantOpenAICredentials,
                                                      {}, ScanCredentialPresence);
}

Result<std::vector<MetricsTenantStatesRow>> MetricsQueries::MetricsTenantStates(
    const Context& ctx) {
  return run::Many<MetricsTenantStatesRow>(h_.db(), ctx, kMetricsTenantStates, {}, ScanTenantState);
}

Result<std::vector<MetricsServiceWorkloadsRow>> MetricsQueries::MetricsServiceWorkloads(
    const Context& ctx) {
  return run::Many<MetricsServiceWorkloadsRow>(h_.db(), ctx, kMetricsServiceWorkloads, {},
                                               ScanServiceWorkload);
}

Result<std::vector<MetricsWorkloadRevisionsRow>> MetricsQueries::MetricsWorkloadRevisions(
    const Context& ctx) {
  return run::Many<MetricsWorkloadRevisionsRow>(h_.db(), ctx, kMetricsWorkloadRevisions, {},
                                                ScanRevisionGroup);
}

}  // namespace steerd::db
