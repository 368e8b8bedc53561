/*
 * Checks the statements that gather figures for metrics: restore-drill health, backups per tenant,
 * credential presence, tenant states, service workloads and revision groups. Rows are arranged so
 * that the fields of one result must come from different source rows, which catches a statement
 * that simply takes one row whole. Lists are compared as vectors, so their order counts too,
 * except for the revision groups, which are sorted first. Missing values are expected as 0, false,
 * an empty string or "none", not as errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "db/catalogue_b/fixture.h"

namespace steerd::db::catalogue_b {
namespace {

class MetricsStatementsTest : public CatalogueTest {
 protected:
  // Hides the fixture's Workload, so calls in these tests reach this one. It takes the key and
  // kind freely, allows a workload without a tenant, and inserts no revision.
  std::string Workload(const std::optional<std::string>& tenant_id, const std::string& key,
                       const std::string& kind, const std::string& observed = "healthy",
                       std::optional<int64_t> checked = std::nullopt) {
    std::string id = NewID();
    Exec(
        "INSERT INTO managed_workload (id, tenant_id, workload_key, kind, desired_image, "
        "desired_state, created_at, updated_at, observed_state, last_checked_at) "
        "VALUES ($1, $2, $3, $4, 'img', 'running', 1, 1, $5, $6)",
        dbx::Args(id, tenant_id, key, kind, observed, checked));
    return id;
  }
  // The given time goes into both created_at and updated_at.
  void Revision(const std::string& workload_id, const std::string& state, int64_t created) {
    Exec(
        "INSERT INTO workload_revision (id, workload_id, image_ref, image_digest, "
        "container_name, container_id, endpoint, state, created_at, updated_at) "
        "VALUES ($1, $2, 'img', 'sha256:x', 'c', 'cid', '127.0.0.1:1', $3, $4, $4)",
        dbx::Args(NewID(), workload_id, state, created));
  }
};

TEST_F(MetricsStatementsTest, RestoreDrillHealth) {
  auto empty = q().metrics.MetricsRestoreDrill(ctx_);
  ASSERT_TRUE(empty) << empty.error().Message();
  // With no drills the statement still returns one row, with every field at its default, rather
  // than kNoRows.
  EXPECT_EQ(*empty, MetricsRestoreDrillRow{});

  std::string tenant = Tenant("acme");
  std::string backup = BackupRow(tenant, "ok", 1, 2);
  std::string node = NewID();
  DrillRow(tenant, backup, node, "running", 50);
  EXPECT_EQ(*q().metrics.MetricsRestoreDrill(ctx_), MetricsRestoreDrillRow{});  // nothing finished

  DrillRow(tenant, backup, node, "ok", 10, 100, "scheduled", 40);
  // Finished at 80 against 100, so the scheduled drill supplies the row below; manual drills are
  // not excluded by this.
  DrillRow(tenant, backup, node, "ok", 5, 80, "manual", 30);
  EXPECT_EQ(*q().metrics.MetricsRestoreDrill(ctx_), (MetricsRestoreDrillRow{100, "ok", 40, 40, 0}));

  // The drill that finished last failed without counts; an ok drill that
  // started later but finished earlier does not take its place.
  std::string failed = DrillRow(tenant, backup, node, "failed", 20, 200);
  // DrillRow writes 0 for the discounted count, so this makes the last of the three counts null as
  // well.
  Exec("UPDATE restore_drill SET endpoints_discounted = NULL WHERE id = $1", dbx::Args(failed));
  DrillRow(tenant, backup, node, "ok", 30, 150, "scheduled", 9);
  // Two drills feed this row. 150 is the latest finish among ok drills, while "failed" and the
  // counts come from the drill that finished last, at 200, with its null counts read as 0.
  EXPECT_EQ(*q().metrics.MetricsRestoreDrill(ctx_),
            (MetricsRestoreDrillRow{150, "failed", 0, 0, 0}));
}

TEST_F(MetricsStatementsTest, TenantBackupsPerDailyActiveTenant) {
  std::string busy = Tenant("busy");
  Storage(busy);
  // Each figure for this tenant comes from a different backup: the finish 900 from this one, the
  // restore test 700 from the manual one, and the status "failed" from the one that started last,
  // at 300.
  BackupRow(busy, "ok", 100, 900, "scheduled", 300);
  BackupRow(busy, "ok", 200, 250, "manual", 700);
  BackupRow(busy, "failed", 300, 310);
  // Has storage but no backups, so it must still appear, with zeros and an empty status.
  std::string idle = Tenant("idle", "active", "preview");
  Storage(idle);
  std::string self = Tenant("self", "active", "tenant", "self_host");
  Storage(self);
  // A finish of 0 is stored as null. The self-hosted tenant is listed here, although the choice of
  // the next drill leaves such tenants out.
  BackupRow(self, "running", 50, 0);
  // From here on each tenant misses one condition: the daily policy, the active state, a kind
  // other than snapshot, or a storage row.
  Storage(Tenant("weekly"), "none");
  Storage(Tenant("paused", "suspended"));
  Storage(Tenant("snap", "active", "snapshot"));
  Tenant("no-storage");

  auto rows = q().metrics.MetricsTenantBackups(ctx_);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(*rows, (std::vector<MetricsTenantBackupsRow>{
                       {"busy", 900, "failed", 700},  // greatest ok finish, not the latest ok
                       {"idle", 0, "", 0},
                       {"self", 0, "running", 0},
                   }));
}

TEST_F(MetricsStatementsTest, CredentialPresenceAndTenantStates) {
  std::string with = Tenant("with-key");
  Exec(
      "INSERT INTO tenant_openai_credential (tenant_id, project_id, service_account_id, api_key, "
      "created_at, updated_at) VALUES ($1, 'p', 's', 'k', 1, 1)",
      dbx::Args(with));
  std::string fresh = Tenant("fresh", "provisioning");
  Tenant("preview", "active", "preview");
  std::string paused = Tenant("paused", "suspended");
  // updated_at is 4242 while the tenant's own is 1, so the time expected below can only come from
  // the deployment.
  Exec(
      "INSERT INTO tenant_deployment (id, tenant_id, desired_image, release_channel, "
      "rollout_ring, desired_state, actual_state, created_at, updated_at) "
      "VALUES ($1, $2, 'img', 'stable', 'ring0', 'running', 'running', 1, 4242)",
      dbx::Args(NewID(), with));

  auto creds = q().metrics.MetricsTenantOpenAICredentials(ctx_);
  ASSERT_TRUE(creds) << creds.error().Message();
  // The suspended tenant and the preview one are left out, while the one still provisioning is
  // listed. "fresh" was inserted after "with-key", so the order follows the slug.
  EXPECT_EQ(*creds,
            (std::vector<MetricsTenantOpenAICredentialsRow>{{"fresh", false}, {"with-key", true}}));

  auto states = q().metrics.MetricsTenantStates(ctx_);
  ASSERT_TRUE(states) << states.error().Message();
  // Here no state or kind is filtered out, and a tenant without a deployment gets "none" and 0.
  EXPECT_EQ(*states, (std::vector<MetricsTenantStatesRow>{
                         {"fresh", "tenant", "provisioning", "none", 0},
                         {"paused", "tenant", "suspended", "none", 0},
                         {"preview", "preview", "active", "none", 0},
                         {"with-key", "tenant", "active", "running", 4242},
                     }));
  (void)fresh;
  (void)paused;
}

TEST_F(MetricsStatementsTest, ServiceWorkloadsAndRevisionGroups) {
  std::string acme = Tenant("acme");
  std::string tenant_wl = Workload(acme, "tenant:acme", "tenant");
  std::string mcp = Workload(std::nullopt, "service:mcp", "service", "degraded", 777);
  std::string odd = Workload(std::nullopt, "legacy-service:x", "service", "provisioning");
  Workload(std::nullopt, "service:service:nested", "service");
  std::string orphan = Workload(std::nullopt, "tenant:orphan", "tenant");
  Workload(std::nullopt, "service:idle", "service");  // no revisions: no group

  auto services = q().metrics.MetricsServiceWorkloads(ctx_);
  ASSERT_TRUE(services) << services.error().Message();
  // Exactly one leading "service:" is removed: "service:service:nested" becomes "service:nested",
  // and "legacy-service:x" stays whole because its prefix is a different one. Tenant workloads are
  // absent, and one never checked reports 0.
  EXPECT_EQ(*services, (std::vector<MetricsServiceWorkloadsRow>{
                           {"idle", "healthy", 0},
                           {"legacy-service:x", "provisioning", 0},
                           {"mcp", "degraded", 777},
                           {"service:nested", "healthy", 0},
                       }));

  Revision(tenant_wl, "active", 300);
  // Two retired revisions, from 100 and 50, make one group with count 2 and the oldest time, 50.
  Revision(tenant_wl, "retired", 100);
  Revision(tenant_wl, "retired", 50);
  Revision(mcp, "active", 20);
  Revision(odd, "failed", 10);
  Revision(orphan, "ready", 5);
  auto groups = q().metrics.MetricsWorkloadRevisions(ctx_);
  ASSERT_TRUE(groups) << groups.error().Message();
  // std::tie holds references into the row, so a key is only good while its row stays in place;
  // here both are used within one comparison.
  auto key = [](const MetricsWorkloadRevisionsRow& r) { return std::tie(r.Name, r.State); };
  std::sort(groups->begin(), groups->end(),
            [&](const auto& a, const auto& b) { return key(a) < key(b); });
  // A tenant's workload goes by the tenant's slug, "acme". The orphan has no tenant and keeps its
  // full key, "tenant:orphan", while "service:mcp" loses its prefix.
  EXPECT_EQ(*groups, (std::vector<MetricsWorkloadRevisionsRow>{
                         {"acme", "tenant", "active", 1, 300},
                         {"acme", "tenant", "retired", 2, 50},
                         {"legacy-service:x", "service", "failed", 1, 10},
                         {"mcp", "service", "active", 1, 20},
                         {"tenant:orphan", "tenant", "ready", 1, 5},
                     }));
}

}  // namespace
}  // namespace steerd::db::catalogue_b
