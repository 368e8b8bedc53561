/*
 * Runs the backup statements against database rows and checks what they store, return and leave
 * alone. A backup starts as running, is finished once or failed in bulk, and may later be marked
 * restore tested or forgotten; the listings, the drill candidates and the per-tenant overview read
 * the outcome. Fixture helpers insert rows with chosen start and finish times, and raw SQL sets
 * columns the helpers do not. The small integers are instants, and many tests place a misleading
 * row just before or after the right one, so changing a time can change what is proved.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "db/catalogue_b/fixture.h"

namespace steerd::db::catalogue_b {
namespace {

class BackupStatementsTest : public CatalogueTest {
 protected:
  // What the rows say of the repository where a listing failed.
  bool MayHold(const std::string& tenant) {
    auto r = q().backups.TenantMayHoldSnapshots(ctx_, tenant);
    // A failed query is reported here and then read as false. A caller that expects false would
    // pass by itself, so this expectation is what makes the test fail.
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(false);
  }
  bool EverStored() {
    auto r = q().backups.RepositoryEverStored(ctx_);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(false);
  }
};

TEST_F(BackupStatementsTest, CreateFinishGetAndMarkRestoreTested) {
  std::string tenant = Tenant("acme");
  // The third value, "pending", is not the status; that is set by name below, to "running".
  CreateBackupParams p{NewID(), tenant, "pending", "manual", 1000};
  p.Status = "running";
  p.CreatedAt = 1001;
  auto created = q().backups.CreateBackup(ctx_, p);
  ASSERT_TRUE(created) << created.error().Message();
  Backup want{p.ID, tenant, "pending", "manual", 1000, std::nullopt, "running"};
  want.CreatedAt = 1001;
  EXPECT_EQ(*created, want);  // no error, digest the empty default

  auto finished =
      q().backups.FinishBackup(ctx_, {p.ID, 2000, "ok", 4096, "snap-1", std::nullopt, "ab12"});
  ASSERT_TRUE(finished) << finished.error().Message();
  want.FinishedAt = 2000;
  want.Status = "ok";
  want.SizeBytes = 4096;
  want.SnapshotRef = "snap-1";
  want.Digest = "ab12";
  // The expected row still carries the original start, kind and creation time, so finishing must
  // change only the five fields set above.
  EXPECT_EQ(*finished, want);

  // Only a running backup is finished: a second end finds no row and
  // changes nothing.
  auto again = q().backups.FinishBackup(
      ctx_, {p.ID, std::nullopt, "failed", std::nullopt, "snap-2", "disk full", ""});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::kNoRows));
  // Comparing the whole row shows that none of the refused values, such as "snap-2" or "disk
  // full", got in.
  EXPECT_EQ(*q().backups.GetBackup(ctx_, p.ID), want);

  // Absent optionals store absent values.
  CreateBackupParams second = p;
  // The copy still has status "running", so this row can be finished.
  second.ID = NewID();
  ASSERT_TRUE(q().backups.CreateBackup(ctx_, second));
  // These are the same values that were refused above. They are accepted now, so the refusal came
  // from the row's state and not from the arguments.
  auto failed = q().backups.FinishBackup(
      ctx_, {second.ID, std::nullopt, "failed", std::nullopt, "snap-2", "disk full", ""});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->FinishedAt.has_value());
  EXPECT_FALSE(failed->SizeBytes.has_value());
  EXPECT_EQ(failed->Error, "disk full");
  EXPECT_EQ(failed->Digest, "");

  ASSERT_TRUE(q().backups.MarkBackupRestoreTested(ctx_, {p.ID, 3000}));
  auto got = q().backups.GetBackup(ctx_, p.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->RestoreTestedAt, 3000);
  // A restore test is recorded beside the outcome and does not replace the status.
  EXPECT_EQ(got->Status, "ok");

  // Unknown ids: the :one statements find no row, the :exec one succeeds.
  EXPECT_TRUE(q().backups.GetBackup(ctx_, NewID()).error().Is(ErrorKind::kNoRows));
  EXPECT_TRUE(q().backups.FinishBackup(ctx_, {NewID(), 1, "ok", 1, "s", {}, ""})
                  .error()
                  .Is(ErrorKind::kNoRows));
  EXPECT_TRUE(q().backups.MarkBackupRestoreTested(ctx_, {NewID(), 1}));

  // A backup of no tenant is refused by the foreign key.
  CreateBackupParams orphan = p;
  orphan.ID = NewID();
  orphan.TenantID = NewID();
  // 23503 is PostgreSQL's foreign key violation.
  EXPECT_EQ(q().backups.CreateBackup(ctx_, orphan).error().SqlState(), "23503");
}

TEST_F(BackupStatementsTest, FailRunningFinishesOnlyRunningRows) {
  std::string tenant = Tenant("acme");
  // The lambda returns the id, so it reports a failed insert with EXPECT; ASSERT would need a
  // function returning void.
  auto add = [&](const std::string& status, int64_t started) {
    CreateBackupParams p{NewID(), tenant, "", "manual", started};
    p.Status = status;
    EXPECT_TRUE(q().backups.CreateBackup(ctx_, p));
    return p.ID;
  };
  std::string running = add("running", 1000), ok = add("ok", 1500), later = add("running", 2000);
  auto listed = q().backups.ListRunningBackups(ctx_);
  ASSERT_TRUE(listed) << listed.error().Message();
  std::vector<std::string> listed_ids;
  for (const auto& b : *listed) listed_ids.push_back(b.ID);
  EXPECT_EQ(listed_ids, (std::vector<std::string>{later, running})) << "newest start first";
  auto ids = q().backups.FailRunningBackups(ctx_, {5000, "interrupted"});
  ASSERT_TRUE(ids) << ids.error().Message();
  // The ids are generated and the order in which the statement returns them is not part of the
  // test, so both sides are sorted before comparing.
  std::sort(ids->begin(), ids->end());
  std::vector<std::string> want{running, later};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*ids, want);
  EXPECT_TRUE(q().backups.ListRunningBackups(ctx_)->empty());
  auto got = q().backups.GetBackup(ctx_, running);
  EXPECT_EQ(got->Status, "failed");
  EXPECT_EQ(got->FinishedAt, 5000);
  EXPECT_EQ(got->Error, "interrupted");
  // The finished row started at 1500, between the two running ones, so it is spared for its status
  // and not for its time.
  EXPECT_EQ(q().backups.GetBackup(ctx_, ok)->Status, "ok");
  // The rows closed at 5000 are no longer running, so a second pass returns no ids. An empty
  // result is a success, not a missing-row error.
  EXPECT_TRUE(q().backups.FailRunningBackups(ctx_, {6000, "again"})->empty());
}

TEST_F(BackupStatementsTest, LatestOkAndListNewestFirst) {
  std::string tenant = Tenant("acme");
  std::string other = Tenant("other");
  std::string ok_old = BackupRow(tenant, "ok", 100, 150);
  std::string ok_new = BackupRow(tenant, "ok", 300, 310, "manual");
  BackupRow(tenant, "failed", 400, 410);
  BackupRow(tenant, "running", 500, 0);
  // Another tenant's ok backup is the newest of all, so a query that forgot the tenant would
  // return it.
  BackupRow(other, "ok", 900, 910);

  auto latest = q().backups.LatestOkBackupByTenant(ctx_, tenant);
  ASSERT_TRUE(latest) << latest.error().Message();
  // The start at 300 wins over 100. The later failed row at 400 and running row at 500 are passed
  // over, and a manual backup counts as well as a scheduled one.
  EXPECT_EQ(latest->ID, ok_new);
  EXPECT_TRUE(
      q().backups.LatestOkBackupByTenant(ctx_, Tenant("none")).error().Is(ErrorKind::kNoRows));

  auto all = q().backups.ListBackupsByTenant(ctx_, {tenant, 10, 0});
  ASSERT_TRUE(all);
  std::vector<int64_t> starts;
  for (const auto& b : *all) starts.push_back(b.StartedAt);
  EXPECT_EQ(starts, (std::vector<int64_t>{500, 400, 300, 100}));
  // Limit 2 with offset 1 skips the start at 500 and returns 400 and 300.
  auto page = q().backups.ListBackupsByTenant(ctx_, {tenant, 2, 1});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ(page->at(0).StartedAt, 400);
  EXPECT_EQ(page->at(1).ID, ok_new);
  // An offset equal to the number of rows gives an empty page, not an error.
  EXPECT_TRUE(q().backups.ListBackupsByTenant(ctx_, {tenant, 10, 4})->empty());
  (void)ok_old;
}

TEST_F(BackupStatementsTest, ForgottenBackupsAreNoLongerOffered) {
  std::string tenant = Tenant("acme");
  std::string other = Tenant("other");
  std::string kept = BackupRow(tenant, "ok", 100, 150);
  std::string gone = BackupRow(tenant, "ok", 300, 310);
  std::string failed = BackupRow(tenant, "failed", 400, 410);
  BackupRow(other, "ok", 500, 510);
  BackupRow(other, "ok", 600, 610);
  // The row is picked by its start time, which no other row in this test shares.
  Exec("UPDATE backup SET snapshot_ref = '' WHERE started_at = 600");

  auto offered = q().backups.ListOfferedBackups(ctx_, tenant);
  ASSERT_TRUE(offered) << offered.error().Message();
  // The comparison fixes the order too: the start at 100 comes before the one at 300. The fixture
  // names each snapshot "snap-" plus the backup's id.
  EXPECT_EQ(*offered, (std::vector<OfferedBackup>{{kept, tenant, "snap-" + kept},
                                                  {gone, tenant, "snap-" + gone}}));
  // Without a tenant the listing covers all of them: the starts at 100, 300 and 500. The failed
  // row at 400 and the blanked one at 600 drop out.
  auto everywhere = q().backups.ListOfferedBackups(ctx_, std::nullopt);
  ASSERT_TRUE(everywhere);
  EXPECT_EQ(everywhere->size(), 3u);  // no failed row, no row without a snapshot

  // Marking is not limited to ok rows: the failed one is marked as well, which is why both ids
  // come back.
  auto marked = q().backups.MarkBackupsForgotten(ctx_, {{gone, failed}, 7000});
  ASSERT_TRUE(marked) << marked.error().Message();
  EXPECT_EQ(marked->size(), 2u);
  // A second finding keeps the first time.
  EXPECT_TRUE(q().backups.MarkBackupsForgotten(ctx_, {{gone}, 8000})->empty());
  EXPECT_EQ(q().backups.GetBackup(ctx_, gone)->ForgottenAt, 7000);
  EXPECT_FALSE(q().backups.GetBackup(ctx_, kept)->ForgottenAt.has_value());

  // The forgotten backup started later, at 300, and would otherwise be the latest. The answer
  // falls back to the one from 100.
  EXPECT_EQ(q().backups.LatestOkBackupByTenant(ctx_, tenant)->ID, kept);
  // A failed query turns into an empty list, so the comparison fails cleanly instead of reading a
  // missing value.
  auto ids = [](const Result<std::vector<Backup>>& rows) {
    std::vector<std::string> out;
    for (const auto& b : rows.value_or(std::vector<Backup>{})) out.push_back(b.ID);
    return out;
  };
  // The failed row disappears from this listing only because it was marked forgotten; the listing
  // otherwise shows failed rows too.
  EXPECT_EQ(ids(q().backups.ListBackupsByTenant(ctx_, {tenant, 10, 0})),
            std::vector<std::string>{kept});
  EXPECT_EQ(ids(q().snapshots.ListSelfBackups(ctx_, {tenant, 10})), std::vector<std::string>{kept});
  EXPECT_EQ(q().backups.ListOfferedBackups(ctx_, tenant)->size(), 1u);

  // Drills restore only what the repository still holds.
  auto candidate = q().drills.RestoreDrillCandidateForTenant(ctx_, tenant);
  ASSERT_TRUE(candidate) << candidate.error().Message();
  EXPECT_EQ(candidate->BackupID, kept);
  // This forgets the tenant's last usable backup, so there is nothing left for it to drill.
  Exec("UPDATE backup SET forgotten_at = 1 WHERE id = $1", dbx::Args(kept));
  EXPECT_TRUE(
      q().drills.RestoreDrillCandidateForTenant(ctx_, tenant).error().Is(ErrorKind::kNoRows));
  // The search across tenants must now move on to the other one, whose backup from 500 still names
  // a snapshot.
  auto next = q().drills.NextRestoreDrillCandidate(ctx_);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->TenantID, other);
}

// What a listing that failed leaves to the rows: whether a tenant may have
// snapshots stored, and whether anything was ever stored at all.
TEST_F(BackupStatementsTest, WhatTheRowsSayIsStoredInTheRepository) {
  EXPECT_FALSE(EverStored());
  std::string nothing = Tenant("nothing");
  Storage(nothing);
  // The fixture gives even a failed row a snapshot name, so this shows that the status matters and
  // the name alone does not count.
  BackupRow(nothing, "failed", 100, 110);
  EXPECT_FALSE(MayHold(nothing));
  // An unknown tenant is answered with false, not with an error.
  EXPECT_FALSE(MayHold(NewID()));

  std::string kept = Tenant("kept");
  BackupRow(kept, "ok", 100, 110);
  std::string gone = Tenant("gone");
  const std::string forgotten = BackupRow(gone, "ok", 100, 110);
  ASSERT_TRUE(q().backups.MarkBackupsForgotten(ctx_, {{forgotten}, 200}));
  std::string running = Tenant("running");
  BackupRow(running, "running", 100, 0);
  // A running backup counts for its tenant even before it names a snapshot, since one may be on
  // its way into the repository.
  Exec("UPDATE backup SET snapshot_ref = '' WHERE tenant_id = $1", dbx::Args(running));
  std::string reseeded = Tenant("reseeded");
  Storage(reseeded);
  // This tenant has no backup row at all; the time kept in its storage row is enough.
  Exec("UPDATE tenant_storage SET last_backup_at = 110 WHERE tenant_id = $1", dbx::Args(reseeded));
  EXPECT_TRUE(MayHold(kept));
  EXPECT_FALSE(MayHold(gone));
  EXPECT_TRUE(MayHold(running));
  EXPECT_TRUE(MayHold(reseeded));
  EXPECT_TRUE(EverStored());

  // What remains is the running row without a snapshot name and the storage row's last backup
  // time. Both count when one tenant is asked about, yet neither proves that anything was ever
  // stored, so the two questions must not be merged.
  Exec("DELETE FROM backup WHERE snapshot_ref <> ''");
  EXPECT_FALSE(EverStored());
  // With no named snapshot left, this setting alone turns the answer back to true.
  Exec(
      "INSERT INTO control_setting (key, value, created_at, updated_at) "
      "VALUES ('backup.controlLastAt', '1', 1, 1)");
  EXPECT_TRUE(EverStored());
}

// A start closes the rows left running; those whose snapshot the repository
// could not be asked for may have stored one that no row names, perhaps the
// tenant's only one, and count as stored where the repository cannot be
// listed. A row closed after asking does not.
TEST_F(BackupStatementsTest, RowsClosedWithoutAskingTheRepositoryCountAsStored) {
  std::string asked = Tenant("asked"), unasked = Tenant("unasked");
  Storage(asked);
  Storage(unasked);
  const std::string judged = BackupRow(asked, "running", 100, 0);
  const std::string unchecked = BackupRow(unasked, "running", 100, 0);
  // Both rows lose their snapshot name, so a name cannot be what separates them below.
  Exec("UPDATE backup SET snapshot_ref = ''");
  // The third value lists the backups whose snapshot could not be asked for, and the fourth is the
  // error they get instead of the general one. One call closes both groups.
  auto ids = q().backups.FailRunningBackups(
      ctx_, {5000, "interrupted", {unchecked}, "interrupted; the repository was not asked"});
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_EQ(q().backups.GetBackup(ctx_, judged)->Error, "interrupted");
  EXPECT_EQ(q().backups.GetBackup(ctx_, unchecked)->Error,
            "interrupted; the repository was not asked");
  EXPECT_EQ(q().backups.GetBackup(ctx_, unchecked)->Status, "failed");
  // Both rows are now failed, unnamed and closed at the same instant. They differ only in whether
  // their id was in the list, and that alone decides whether the tenant counts.
  EXPECT_FALSE(MayHold(asked));
  EXPECT_TRUE(MayHold(unasked));
  EXPECT_TRUE(EverStored());
  // The row that was asked about remains, and it must not count as stored.
  Exec("DELETE FROM backup WHERE id = $1", dbx::Args(unchecked));
  EXPECT_FALSE(EverStored());
}

TEST_F(BackupStatementsTest, TenantsDueScheduledBackup) {
  const int64_t cutoff = 1000;
  std::string at_cutoff = Tenant("at-cutoff");
  Storage(at_cutoff);
  // The cutoff is inclusive: a finish at exactly 1000 leaves the tenant due, while 1001 in the
  // next case makes it current.
  BackupRow(at_cutoff, "ok", 900, cutoff);
  std::string fresh = Tenant("fresh");
  Storage(fresh);
  BackupRow(fresh, "ok", 900, cutoff + 1);
  std::string manual_only = Tenant("manual-only");
  Storage(manual_only);
  // All three rows are recent, but one is manual, one failed and one still running. Only a
  // scheduled backup that ended ok makes a tenant current.
  BackupRow(manual_only, "ok", 900, 5000, "manual");
  BackupRow(manual_only, "failed", 950, 5000);
  BackupRow(manual_only, "running", 5000, 0);
  // A preview tenant is included, and having no backup at all makes it due.
  std::string never = Tenant("never", "active", "preview");
  Storage(never);
  // The tenants from here on must each be left out: for being self-hosted, for a "none" policy
  // (whatever the slug "weekly" suggests), for having no storage row, for being suspended, and for
  // being a snapshot.
  std::string self_hosted = Tenant("self", "active", "tenant", "self_host");
  Storage(self_hosted);
  std::string weekly = Tenant("weekly");
  Storage(weekly, "none");
  Tenant("no-storage");
  std::string suspended = Tenant("suspended", "suspended");
  Storage(suspended);
  std::string snapshot = Tenant("snap", "active", "snapshot");
  Storage(snapshot);
  // Each of these gets a workload, so that a missing one cannot be the reason why a tenant is
  // absent from the result.
  for (const auto& t :
       {at_cutoff, fresh, manual_only, never, self_hosted, weekly, suspended, snapshot}) {
    Workload(t);
  }
  // Active a step before its revision: nothing to pull from yet.
  std::string newborn = Tenant("newborn");
  Storage(newborn);
  // The tenant has storage and no backup, so it would be due if its workload had a revision.
  Workload(newborn, false);

  auto due = q().backups.ListTenantsDueScheduledBackup(ctx_, cutoff);
  ASSERT_TRUE(due) << due.error().Message();
  std::vector<std::string> slugs;
  for (const auto& r : *due) slugs.push_back(r.Slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"at-cutoff", "manual-only", "never"}));
  ASSERT_FALSE(due->empty());
  EXPECT_EQ(due->front(),
            (ListTenantsDueScheduledBackupRow{at_cutoff, "at-cutoff", "db_" + at_cutoff}));

  // Manual backups never make a tenant current, whatever the cutoff.
  auto at_zero = q().backups.ListTenantsDueScheduledBackup(ctx_, 0);
  ASSERT_TRUE(at_zero);
  slugs.clear();
  for (const auto& r : *at_zero) slugs.push_back(r.Slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"manual-only", "never"}));
}

TEST_F(BackupStatementsTest, OverviewPicksLatestRowsPerTenant) {
  std::string node = NodeRow("scratch-1");
  // "busy": an ok backup, then a later failed one; a drill on a live node
  // after an older one on a node since deleted.
  std::string busy = Tenant("busy");
  Storage(busy, "daily");
  // The two ok rows are crossed on purpose: this one starts first (100) but finishes last (900)
  // and has the newer restore test (500). The next starts at 200 and finishes at 250. Each
  // overview column therefore shows which time it goes by.
  std::string ok_early = BackupRow(busy, "ok", 100, 900, "scheduled", 500);
  std::string ok_late = BackupRow(busy, "ok", 200, 250, "scheduled", 300);
  std::string failed = BackupRow(busy, "failed", 300, 310);
  // Its own creation and restore test, told apart from its start and from
  // the tenant's newest restore test.
  Exec(
      "UPDATE backup SET error = 'boom', size_bytes = NULL, created_at = 299, "
      "restore_tested_at = 305, digest = 'd1' WHERE id = $1",
      dbx::Args(failed));
  // The node id is new and matches no node row. Being older, at 50 against 400, this drill must
  // lose to the next one.
  DrillRow(busy, ok_early, NewID(), "ok", 50, 60);
  std::string drill = DrillRow(busy, ok_late, node, "running", 400, std::nullopt, "manual");
  // "empty": a storage row and nothing else, its deployment recorded
  // stopped (a pass is yet to start it again).
  std::string empty = Tenant("empty", "active", "preview");
  Storage(empty, "none");
  // Both deployments want to be running and differ only in the actual state, so the stopped flag
  // must come from that column. The pair holds a character pointer, hence the conversion to a
  // string when it is bound.
  for (const auto& [tenant, actual] : {std::pair{busy, "running"}, std::pair{empty, "stopped"}}) {
    Exec(
        "INSERT INTO tenant_deployment (id, tenant_id, desired_image, release_channel, "
        "rollout_ring, desired_state, actual_state, created_at, updated_at) "
        "VALUES ($1, $2, 'vyrd:1', 'stable', 'default', 'running', $3, 1, 1)",
        dbx::Args(NewID(), tenant, std::string(actual)));
  }
  // "gone-node": its latest drill ran on a node that no longer exists.
  std::string gone = Tenant("gone-node", "active", "tenant", "self_host");
  Storage(gone);
  std::string gone_backup = BackupRow(gone, "running", 10, 0);
  BackupRow(gone, "ok", 5, 6);
  BackupRow(gone, "ok", 8, 0);  // the latest ok backup has no finish instant
  DrillRow(gone, gone_backup, NewID(), "failed", 20, 30, "scheduled", 7);
  // Not listed: no storage row, suspended, not a tenant or preview.
  Tenant("bare");
  Storage(Tenant("paused", "suspended"));
  Storage(Tenant("snap", "active", "snapshot"));

  auto rows = q().backups.BackupOverview(ctx_);
  ASSERT_TRUE(rows) << rows.error().Message();
  // Three of the six tenants qualify, and the checks below rely on the order busy, empty,
  // gone-node.
  ASSERT_EQ(rows->size(), 3u);

  BackupOverviewRow want_busy;
  want_busy.TenantID = busy;
  want_busy.Slug = "busy";
  want_busy.DisplayName = "Tenant busy";
  want_busy.BackupPolicy = "daily";
  // The size is left unset because the update cleared it, while the size of the last ok backup
  // below still reads 100. The two come from different rows.
  Backup& last = want_busy.LastBackup;
  last.ID = failed;
  last.TenantID = busy;
  last.SnapshotRef = "snap-" + failed;
  last.Kind = "scheduled";
  last.Status = "failed";
  last.StartedAt = 300;
  last.FinishedAt = 310;
  last.RestoreTestedAt = 305;
  last.CreatedAt = 299;
  last.Error = "boom";
  last.Digest = "d1";
  EXPECT_EQ(last, *q().backups.GetBackup(ctx_, failed)) << "the latest backup is its whole row";
  want_busy.LastOkAt = 250;  // the ok backup that started last, not the one that finished last
  want_busy.LastOkSizeBytes = 100;
  // The newest restore test of the tenant is taken over all its backups: 500 from the earliest,
  // against 300 and 305.
  want_busy.RestoreTestedAt = 500;
  ListRestoreDrillsByTenantRow& d = want_busy.LastDrill;
  d.ID = drill;
  d.TenantID = busy;
  d.BackupID = ok_late;
  d.NodeID = node;
  d.StartedAt = 400;
  d.Status = "running";
  d.EndpointsDiscounted = 0;
  d.CreatedAt = 400;
  d.Kind = "manual";
  d.NodeName = "scratch-1";
  // Limit 1 asks for the newest drill only, so the listing and the overview must agree on which
  // one that is.
  auto listed = q().drills.ListRestoreDrillsByTenant(ctx_, {busy, 1, 0});
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(std::vector{d}, *listed) << "the latest drill is its row as the drill listing reads it";
  EXPECT_EQ(rows->at(0), want_busy);

  // Backup and drill keep their default values. A tenant without either is still listed, with
  // empty parts in place of missing rows.
  BackupOverviewRow want_empty;
  want_empty.TenantID = empty;
  want_empty.Slug = "empty";
  want_empty.DisplayName = "Tenant empty";
  want_empty.BackupPolicy = "none";
  want_empty.DeploymentStopped = true;
  EXPECT_EQ(rows->at(1), want_empty);

  const auto& g = rows->at(2);
  EXPECT_EQ(g.Slug, "gone-node");
  // A missing deployment reads the same as one that is not stopped.
  EXPECT_FALSE(g.DeploymentStopped) << "no deployment";
  EXPECT_EQ(g.LastBackup.Status, "running");
  EXPECT_FALSE(g.LastBackup.FinishedAt.has_value());
  // The ok backup that started last, at 8, has no finish time, and that shows as 0. Falling back
  // to the older row would give 6. Its size is still reported.
  EXPECT_EQ(g.LastOkAt, 0);
  EXPECT_EQ(g.LastOkSizeBytes, 100);
  EXPECT_EQ(g.LastDrill.Status, "failed");
  EXPECT_EQ(g.LastDrill.EndpointsTotal, 7);
  // The node row is missing, so the name is empty, but the drill itself must not vanish from the
  // overview.
  EXPECT_EQ(g.LastDrill.NodeName, "");
  (void)ok_early;
}

}  // namespace
}  // namespace steerd::db::catalogue_b
