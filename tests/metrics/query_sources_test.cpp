/*
 * Runs one scrape end to end against a real database: a tenant row goes in, one query source is
 * registered for four groups of series, and the rendered text is searched for whole lines. The
 * same Metrics object is rendered a second time after the pool is closed, so the second half
 * relies on the sources registered in the first.
 */
#include "metrics/query_sources.h"

#include <gtest/gtest.h>

#include "db/queries.h"
#include "metrics/metrics.h"
#include "metrics/scrape_support.h"
#include "support/pg/test_database.h"

namespace steerd::metrics {
namespace {

using testing::HasLine;

// The scrape over the real metrics reads of a migrated control database.
TEST(QuerySourcesTest, ScrapeReadsTheControlDatabase) {
  auto db = testpg::TestDatabase::Create(testpg::kMigrated);
  ASSERT_TRUE(db) << db.error().Message();
  auto pool = (*db)->Pool();
  ASSERT_TRUE(pool);
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  // This inserts a tenant and no deployment, which is what the expected state="none" and age 0
  // lines rest on.
  auto added = (*pool)->ExecContext(
      ctx,
      "INSERT INTO tenant (id, slug, display_name, state, hosting_kind, kind, created_at, "
      "updated_at, public_host) VALUES (gen_random_uuid(), 'acme', 'Acme', 'provisioning', "
      "'hosted', 'tenant', 1, 1, 'acme.example.org')");
  ASSERT_TRUE(added) << added.error().Message();

  // The four Add calls share this object, so they all read through the one pool that is closed
  // further down.
  auto sources = std::make_shared<QuerySources<db::MetricsQueries>>(db::New(**pool).metrics);
  Metrics m;
  m.AddFleet(sources);
  m.AddOpenAICredentials(sources);
  m.AddBackups(sources);
  m.AddRestoreDrills(sources);
  auto scrape = m.Render("", "");
  ASSERT_EQ(scrape.status, 200);
  const auto& body = scrape.body;
  // HasLine compares whole lines, so a sample ending in "10" does not pass for one ending in "1".
  for (auto line : {
           "vyr_tenant_state{slug=\"acme\",kind=\"tenant\",state=\"provisioning\"} 1",
           "vyr_tenant_deployment_state{slug=\"acme\",kind=\"tenant\",state=\"none\"} 1",
           "vyr_tenant_deployment_state_age_seconds{slug=\"acme\",kind=\"tenant\"} 0",
           "vyr_control_fleet_up 1",
           "vyr_tenant_openai_credential{slug=\"acme\"} 0",
           "vyr_control_openai_credentials_up 1",
           "vyr_control_backups_up 1",
           "vyr_restore_drill_last_ok_age_seconds 0",
           "vyr_restore_drill_failed 0",
           "vyr_control_restore_drills_up 1",
       }) {
    EXPECT_TRUE(HasLine(body, line)) << line << "\n" << body;
  }

  // A closed pool fails every read: the up series say so, the scrape stands.
  (*pool)->Close();
  auto down = m.Render("", "");
  EXPECT_EQ(down.status, 200);
  EXPECT_TRUE(HasLine(down.body, "vyr_control_fleet_up 0"));
  EXPECT_TRUE(HasLine(down.body, "vyr_control_restore_drills_up 0"));
}

}  // namespace
}  // namespace steerd::metrics
