/*
 * Holds the name and help text of each control-plane series as compile-time constants, so the code
 * that registers or builds a family takes both from one place. The constants carry neither metric
 * type nor labels; those are chosen where a family is made, in the Metrics constructor or through
 * FamilyBuilder. Both copy the texts into strings of their own. Prometheus identifies a series by
 * its name and labels, so a changed name starts a new series and leaves queries on the old one
 * without fresh data.
 */
#pragma once

// Names and help texts of the control plane's own series.

#include <string_view>

namespace steerd::metrics::series {

// The views do not own their text. String literals last for the whole program; a Series made from
// a temporary string would dangle.
struct Series {
  std::string_view name;
  std::string_view help;
};

// Split by a result label with the values ok and error, both present from start-up.
inline constexpr Series kReconcileRuns{"vyr_reconcile_runs_total", "Reconcile passes, by outcome."};
// Includes failed passes, so a run of quick failures pulls the distribution down.
inline constexpr Series kReconcileDuration{"vyr_reconcile_duration_seconds",
                                           "Wall time of a reconcile pass."};
// Stays 0 until a pass succeeds, so an age computed from it is then decades long rather than
// missing.
inline constexpr Series kReconcileLastSuccess{
    "vyr_reconcile_last_success_timestamp_seconds",
    "Unix time of the last reconcile pass that returned no error."};
// Labelled by host, like the two series below. A host that drops out of the probe cycle loses all
// three.
inline constexpr Series kRouteProbeUp{
    "vyr_route_probe_up",
    "1 when the most recent probe of a managed route through the local edge TLS listener returned "
    "below 500; 0 on transport error or 5xx."};
// Tells apart what the up series merges: a 404 and a 200 are both up there, a 502 and a transport
// error both down.
inline constexpr Series kRouteProbeStatus{
    "vyr_route_probe_http_status_code",
    "HTTP status from the most recent managed-route probe; 0 when the edge could not be reached at "
    "all. A 404 here is the catch-all: the edge answered, but no route matched the vhost."};
// Shows whether probing still runs; the two series above keep their last values if it stops.
inline constexpr Series kRouteProbeTimestamp{"vyr_route_probe_timestamp_seconds",
                                             "Unix time of the most recent managed-route probe."};

inline constexpr Series kTenantState{
    "vyr_tenant_state",
    "1 for the tenant's current lifecycle state (provisioning, active, failed, archived)."};
// The source row carries "none" for a tenant without a deployment.
inline constexpr Series kTenantDeploymentState{
    "vyr_tenant_deployment_state",
    "1 for the deployment state the reconciler last recorded (running, error, stopped, unknown, "
    "none). A tenant whose lifecycle state is active while its deployment is error rolled out and "
    "failed, with the previous revision still serving."};
// The source row holds Unix milliseconds while this series is in seconds, and its 0 stands for no
// deployment, not for 1970.
inline constexpr Series kTenantDeploymentStateAge{
    "vyr_tenant_deployment_state_age_seconds",
    "Seconds since the deployment row last changed. Read with the state: an error minutes old is a "
    "deploy in progress, an error hours old is a deploy nobody noticed."};
inline constexpr Series kWorkloadRevisions{
    "vyr_workload_revisions",
    "Workload revisions by state (ready, active, draining, retired, failed)."};
inline constexpr Series kWorkloadRevisionOldestAge{
    "vyr_workload_revision_oldest_age_seconds",
    "Age of the oldest revision in this state. A revision stuck in ready, built and health-gated "
    "but "
    "never activated, is the migration crash-loop."};
inline constexpr Series kServiceState{
    "vyr_service_state",
    "1 for the observed state of a fleet service such as mcpd (provisioning, healthy, degraded)."};
// The source row uses 0 for a service that was never checked, so that value is not a time to
// compute an age from.
inline constexpr Series kServiceLastCheckAge{
    "vyr_service_last_check_age_seconds", "Seconds since steerd last health-checked this service."};
// Separates a failed read from a fleet that is really empty, as the other series ending in _up do
// for their own sources.
inline constexpr Series kControlFleetUp{
    "vyr_control_fleet_up",
    "1 when the last scrape read the control database successfully. 0 means every fleet series is "
    "stale or absent."};

// Here 0 is a reading of its own; an absent series means there is no row for the tenant or the
// read failed.
inline constexpr Series kTenantOpenAICredential{
    "vyr_tenant_openai_credential",
    "1 when the tenant holds an OpenAI service-account credential steerd issued it, 0 when "
    "issuance "
    "has not succeeded yet. A 0 that persists is a tenant running with no OPENAI_API_KEY: it "
    "serves, but every AI feature reports unavailable."};
inline constexpr Series kControlOpenAIUp{
    "vyr_control_openai_credentials_up",
    "1 when the last scrape read the credential table successfully. 0 means the credential series "
    "are stale or absent."};

inline constexpr Series kWorkloadContainers{
    "vyr_workload_containers",
    "Managed workload generations by state (running, restarting, exited), keyed by slug so the "
    "series survives a generation swap. The name says containers because the series predates the "
    "move to systemd units and renaming it would break every dashboard and alert built on it."};
// Counts restarts, whereas the series above describes the present state, so a workload can show as
// running while this one climbs.
inline constexpr Series kWorkloadContainerRestarts{
    "vyr_workload_container_restarts",
    "Times systemd has restarted this workload's units. It resets when a revision is replaced, so "
    "read the rate: a climbing count is a workload that cannot stay up."};
inline constexpr Series kControlRuntimeUp{
    "vyr_control_runtime_up",
    "1 when the last scrape could enumerate this host's managed workloads successfully."};

// An alert on ages above a threshold stays silent at 0, which is why a tenant without a backup
// needs a condition of its own.
inline constexpr Series kBackupLastOkAge{
    "vyr_backup_last_ok_age_seconds",
    "Seconds since the tenant's last ok backup finished. 0 means no ok backup has ever been "
    "recorded, so alert on the failed series too."};
inline constexpr Series kBackupFailed{
    "vyr_backup_failed", "1 when the tenant's most recent backup attempt ended in failed."};
// Differs from the age above in what it dates: a proven restore, not a finished backup. A recent
// backup may still be unproven.
inline constexpr Series kBackupRestoreProvenAge{
    "vyr_backup_last_restore_proven_age_seconds",
    "Seconds since the restore drill last proved one of the tenant's backups loads and matches. 0 "
    "means no backup of this tenant has ever been proven, so alert on that arm too."};
inline constexpr Series kControlBackupsUp{
    "vyr_control_backups_up", "1 when the last scrape read the backup table successfully."};

inline constexpr Series kDrillLastOkAge{
    "vyr_restore_drill_last_ok_age_seconds",
    "Seconds since the most recent ok restore drill finished, across all tenants. 0 means no drill "
    "has ever succeeded, so alert on that too. A fleet without a scratch node stops drilling and "
    "this age just keeps growing."};
// Describes the latest finished drill only, so it can be 1 while the last ok age above is still
// small.
inline constexpr Series kDrillFailed{"vyr_restore_drill_failed",
                                     "1 when the most recent finished restore drill ended in "
                                     "failed \u2014 the restore broke, or the "
                                     "API walk found diffs the audit log cannot explain."};
inline constexpr Series kDrillEndpointsTotal{
    "vyr_restore_drill_endpoints_total",
    "API comparison units the latest finished drill walked against live and restored."};
inline constexpr Series kDrillEndpointsEqual{
    "vyr_restore_drill_endpoints_equal",
    "Units whose live and restored responses were byte-equal after normalization on the latest "
    "finished drill."};
// Equal and discounted units do not overlap, so what remains of the total is unexplained: 40
// walked, 36 equal and 3 discounted leave 1.
inline constexpr Series kDrillEndpointsDiscounted{
    "vyr_restore_drill_endpoints_discounted",
    "Differing units the latest finished drill explained by post-dump writes (audit log or "
    "updatedAt) and discounted."};
inline constexpr Series kControlDrillsUp{
    "vyr_control_restore_drills_up",
    "1 when the last scrape read the restore_drill table successfully."};

}  // namespace steerd::metrics::series
