/*
 * Exercises the restore-drill statements against a real database: opening and finishing a drill,
 * paging through a tenant's drills, finding the running one, and choosing which tenant to drill
 * next. The statements are called through q(), while the rows around them are inserted with the
 * fixture's plain SQL, so a wrong statement cannot hide behind another one. Within a test the rows
 * pile up and the same question is asked again, so moving a step changes what later expectations
 * see. Refusals are told apart by SQLSTATE or by kNoRows.
 */
#include <gtest/gtest.h>

#include "db/catalogue_b/fixture.h"

namespace steerd::db::catalogue_b {
namespace {

using DrillStatementsTest = CatalogueTest;

TEST_F(DrillStatementsTest, CreateFinishAndListWithNodeNames) {
  std::string tenant = Tenant("acme");
  std::string backup = BackupRow(tenant, "ok", 10, 20);
  std::string live_node = NodeRow("scratch-live");
  std::string dead_node = NodeRow("scratch-dead");

  // The start is 100 and CreatedAt is 101, so a statement that mixed up the two columns would fail
  // the whole-row comparison.
  CreateRestoreDrillParams p{NewID(), tenant, backup, live_node, 100};
  p.Status = "running";
  p.CreatedAt = 101;
  p.Kind = "manual";
  auto created = q().drills.CreateRestoreDrill(ctx_, p);
  ASSERT_TRUE(created) << created.error().Message();
  RestoreDrill want{p.ID, tenant, backup, live_node, 100, std::nullopt, "running"};
  want.CreatedAt = 101;
  want.Kind = "manual";
  EXPECT_EQ(*created, want);

  // The three counts differ (40 in total, 38 equal, 2 discounted), so a swapped pair of columns
  // shows up below.
  auto finished = q().drills.FinishRestoreDrill(ctx_, {p.ID, 200, "ok", 40, 38, 2, std::nullopt});
  ASSERT_TRUE(finished) << finished.error().Message();
  want.FinishedAt = 200;
  want.Status = "ok";
  want.EndpointsTotal = 40;
  want.EndpointsEqual = 38;
  want.EndpointsDiscounted = 2;
  EXPECT_EQ(*finished, want);
  // The current status is not examined.
  auto again = q().drills.FinishRestoreDrill(ctx_, {p.ID, 300, "failed", {}, {}, {}, "mismatch"});
  // Finishing twice succeeds and overwrites: the absent counts replace 40, 38 and 2 with null
  // instead of keeping them.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "failed");
  EXPECT_FALSE(again->EndpointsTotal.has_value());
  EXPECT_EQ(again->Error, "mismatch");

  // It starts at 50, before the first drill's 100, so it must be listed second although it is
  // inserted later. Its node is deleted next; the drill keeps the node id, and the list then gives
  // an empty name instead of dropping the row.
  std::string older = DrillRow(tenant, backup, dead_node, "ok", 50, 60);
  Exec("DELETE FROM node WHERE id = $1", dbx::Args(dead_node));
  // Belongs to another tenant and starts at 70, between 50 and 100, so without the tenant filter
  // it would land in the middle of the list.
  DrillRow(Tenant("other"), BackupRow(Tenant("third"), "ok", 1, 2), live_node, "ok", 70);

  auto list = q().drills.ListRestoreDrillsByTenant(ctx_, {tenant, 10, 0});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).ID, p.ID);
  EXPECT_EQ(list->at(0).NodeName, "scratch-live");
  EXPECT_EQ(list->at(0).Kind, "manual");
  EXPECT_EQ(list->at(1).ID, older);
  EXPECT_EQ(list->at(1).NodeID, dead_node);
  EXPECT_EQ(list->at(1).NodeName, "");
  // One row after skipping one: the drill started at 100 is passed over and the one started at 50
  // comes back.
  auto page = q().drills.ListRestoreDrillsByTenant(ctx_, {tenant, 1, 1});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().ID, older);

  // Refusals: unknown backup, a status or kind outside the checks, unknown id.
  CreateRestoreDrillParams bad = p;
  // A fresh id keeps the refusals below from being a duplicate key instead. It can be used for all
  // three attempts because a refused insert stores nothing.
  bad.ID = NewID();
  bad.BackupID = NewID();
  // 23503 is PostgreSQL's foreign key violation and 23514 its check violation. Each broken field
  // is repaired before the next is broken, so only one rule can refuse the insert at a time.
  EXPECT_EQ(q().drills.CreateRestoreDrill(ctx_, bad).error().SqlState(), "23503");
  bad.BackupID = backup;
  bad.Status = "done";
  EXPECT_EQ(q().drills.CreateRestoreDrill(ctx_, bad).error().SqlState(), "23514");
  bad.Status = "ok";
  bad.Kind = "adhoc";
  EXPECT_EQ(q().drills.CreateRestoreDrill(ctx_, bad).error().SqlState(), "23514");
  EXPECT_TRUE(q().drills.FinishRestoreDrill(ctx_, {NewID(), 1, "ok", {}, {}, {}, {}})
                  .error()
                  .Is(ErrorKind::kNoRows));
}

TEST_F(DrillStatementsTest, LastScheduledStartAndRunningDrill) {
  // With no drills the last start is a plain 0, while the running drill is reported as kNoRows;
  // callers have to treat the two differently.
  auto none = q().drills.LastRestoreDrillStartedAt(ctx_);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(q().drills.RunningRestoreDrill(ctx_).error().Is(ErrorKind::kNoRows));

  std::string tenant = Tenant("acme");
  std::string backup = BackupRow(tenant, "ok", 1, 2);
  // An id without a node row is enough here, since restore_drill accepts a node_id that names no
  // node.
  std::string node = NewID();
  DrillRow(tenant, backup, node, "ok", 900, 950, "manual");
  EXPECT_EQ(*q().drills.LastRestoreDrillStartedAt(ctx_), 0);  // manual drills do not count
  DrillRow(tenant, backup, node, "failed", 300, 310, "scheduled");
  DrillRow(tenant, backup, node, "running", 400, std::nullopt, "scheduled");
  // The latest scheduled start wins even though that drill has not finished: 400 beats 300, and
  // the manual 900 stays out.
  EXPECT_EQ(*q().drills.LastRestoreDrillStartedAt(ctx_), 400);

  std::string other = Tenant("other");
  // A second running drill, started at 500 against 400. The newest start is returned, manual
  // drills count here, and the last field is the tenant's slug, not its display name "Tenant
  // other".
  std::string newest =
      DrillRow(other, BackupRow(other, "ok", 1, 2), node, "running", 500, std::nullopt, "manual");
  auto running = q().drills.RunningRestoreDrill(ctx_);
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_EQ(*running, (RunningRestoreDrillRow{newest, other, 500, "other"}));
}

TEST_F(DrillStatementsTest, NextCandidateIsTheMostOverdueTenant) {
  EXPECT_TRUE(q().drills.NextRestoreDrillCandidate(ctx_).error().Is(ErrorKind::kNoRows));
  std::string node = NewID();
  // Gives a tenant an ok backup and two drills. For 5000 these are a failed manual one from 4900
  // to 4910 and an ok scheduled one from 5000 to 5005, so the latest start is the number passed
  // in.
  auto drilled = [&](const std::string& slug, int64_t last_drill) {
    std::string t = Tenant(slug);
    std::string b = BackupRow(t, "ok", 10, 20);
    DrillRow(t, b, node, "failed", last_drill - 100, last_drill - 90, "manual");
    DrillRow(t, b, node, "ok", last_drill, last_drill + 5);
    return t;
  };
  drilled("drilled-late", 5000);
  std::string early = drilled("drilled-early", 1000);
  std::string tie = drilled("a-tie", 1000);
  // Not candidates: all backups failed, self-hosted, suspended, a snapshot.
  std::string all_failed = Tenant("all-failed");
  // None of the four tenants from here on has ever been drilled, so each would come ahead of the
  // drilled ones if the condition that excludes it were lost.
  BackupRow(all_failed, "failed", 10, 20);
  BackupRow(Tenant("self", "active", "tenant", "self_host"), "ok", 1, 2);
  BackupRow(Tenant("paused", "suspended"), "ok", 1, 2);
  BackupRow(Tenant("snap", "active", "snapshot"), "ok", 1, 2);

  auto pick = q().drills.NextRestoreDrillCandidate(ctx_);
  ASSERT_TRUE(pick) << pick.error().Message();
  EXPECT_EQ(pick->TenantID, tie);  // same last drill as drilled-early, smaller slug

  // Never-drilled tenants come first, the smallest slug among them; the
  // backup is the latest ok one with its restore-test stamp.
  std::string zulu = Tenant("zulu", "active", "preview");
  // Also never drilled and created before "never", so the pick below shows that the slug decides,
  // not the order of insertion.
  BackupRow(zulu, "ok", 10, 20);
  std::string never = Tenant("never");
  BackupRow(never, "ok", 10, 20);
  std::string latest_ok = BackupRow(never, "ok", 30, 40, "manual", 77);
  // The newest backup by time, but failed, so the pick must fall back to the ok one from 30 to 40.
  BackupRow(never, "failed", 50, 60);
  pick = q().drills.NextRestoreDrillCandidate(ctx_);
  ASSERT_TRUE(pick);
  EXPECT_EQ(*pick,
            (NextRestoreDrillCandidateRow{never, "never", latest_ok, "snap-" + latest_ok, 77}));

  // The candidate for one tenant ignores state, kind and hosting.
  std::string self = Tenant("self-2", "suspended", "tenant", "self_host");
  std::string self_ok = BackupRow(self, "ok", 5, 6);
  auto for_tenant = q().drills.RestoreDrillCandidateForTenant(ctx_, self);
  ASSERT_TRUE(for_tenant) << for_tenant.error().Message();
  EXPECT_EQ(*for_tenant, (RestoreDrillCandidateForTenantRow{self, "self-2", self_ok,
                                                            "snap-" + self_ok, std::nullopt}));
  // A tenant without an ok backup and a tenant that does not exist give the same kNoRows, so the
  // caller cannot tell them apart by the error kind.
  EXPECT_TRUE(
      q().drills.RestoreDrillCandidateForTenant(ctx_, all_failed).error().Is(ErrorKind::kNoRows));
  EXPECT_TRUE(
      q().drills.RestoreDrillCandidateForTenant(ctx_, NewID()).error().Is(ErrorKind::kNoRows));
  (void)early;
}

}  // namespace
}  // namespace steerd::db::catalogue_b
