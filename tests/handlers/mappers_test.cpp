// The mappers of the backup records, held to their rows column by column:
// every column carries a value no other column has, so a field read from the
// wrong column shows.

#include "handlers/mappers.h"

#include <gtest/gtest.h>

namespace steerd::handlers {
namespace {

// Checks the backup mappers purely in memory: a filled row goes through a mapper and the record is
// compared with that row. FullBackup and FullDrill build the rows, and ExpectBackup and
// ExpectDrill compare them field by field. The single-record tests repeat this with a running
// variant whose optional columns are cleared. The overview test uses the same builders and helpers
// for its nested records, so those are held to the same mapping as the single ones.
constexpr char kBackupID[] = "00000000-0000-4000-8000-0000000000b1";
// The ids differ only in their last two characters, which is enough for a swapped id column to
// fail the comparison.
constexpr char kTenantID[] = "00000000-0000-4000-8000-0000000000a1";
constexpr char kDrillID[] = "00000000-0000-4000-8000-0000000000d1";
constexpr char kNodeID[] = "00000000-0000-4000-8000-0000000000e1";

db::Backup FullBackup() {
  db::Backup b;
  b.ID = kBackupID;
  b.TenantID = kTenantID;
  b.SnapshotRef = "5a1b2c";
  b.Kind = "manual";
  // Times are in milliseconds. The creation time lies 500 ms before the start, so the two cannot
  // be mistaken for each other.
  b.StartedAt = 1'772'400'001'000;
  b.FinishedAt = 1'772'400'002'000;
  b.Status = "ok";
  b.SizeBytes = 4096;
  b.RestoreTestedAt = 1'772'400'004'000;
  b.CreatedAt = 1'772'400'000'500;
  // ExpectBackup checks neither this column nor the digest.
  b.Error = "not shown";
  b.Digest = "not shown either";
  return b;
}

db::ListRestoreDrillsByTenantRow FullDrill() {
  db::ListRestoreDrillsByTenantRow d;
  d.ID = kDrillID;
  d.TenantID = kTenantID;
  d.BackupID = kBackupID;
  // ExpectDrill does not compare the node id; the record's node is checked against NodeName.
  d.NodeID = kNodeID;
  d.StartedAt = 1'772'400'011'000;
  d.FinishedAt = 1'772'400'012'000;
  d.Status = "failed";
  // The three counts 31, 29 and 1 all differ, so a swap between any two of them shows.
  d.EndpointsTotal = 31;
  d.EndpointsEqual = 29;
  d.EndpointsDiscounted = 1;
  d.Error = "2 endpoints differ";
  d.CreatedAt = 1'772'400'010'000;
  d.Kind = "scheduled";
  d.NodeName = "scratch-1";
  return d;
}

// Expected values go through UuidOf, InstantOf and InstantPtr, so a fault in these conversions
// could pass unseen here; the tests therefore also compare some times with literal values.
void ExpectBackup(const api::Backup& got, const db::Backup& row) {
  EXPECT_EQ(got.id, UuidOf(row.ID));
  EXPECT_EQ(got.tenant_id, UuidOf(row.TenantID));
  EXPECT_EQ(got.snapshot_ref, row.SnapshotRef);
  EXPECT_EQ(got.kind, row.Kind);
  EXPECT_EQ(got.status, row.Status);
  EXPECT_EQ(got.started_at, InstantOf(row.StartedAt));
  EXPECT_EQ(got.created_at, InstantOf(row.CreatedAt));
  EXPECT_EQ(got.finished_at, InstantPtr(row.FinishedAt));
  EXPECT_EQ(got.restore_tested_at, InstantPtr(row.RestoreTestedAt));
  EXPECT_EQ(got.size_bytes, row.SizeBytes);
}

void ExpectDrill(const api::RestoreDrill& got, const db::ListRestoreDrillsByTenantRow& row) {
  EXPECT_EQ(got.id, UuidOf(row.ID));
  EXPECT_EQ(got.tenant_id, UuidOf(row.TenantID));
  EXPECT_EQ(got.backup_id, UuidOf(row.BackupID));
  EXPECT_EQ(got.status, row.Status);
  EXPECT_EQ(got.kind, row.Kind);
  EXPECT_EQ(got.started_at, InstantOf(row.StartedAt));
  EXPECT_EQ(got.finished_at, InstantPtr(row.FinishedAt));
  // The row holds the name as plain text, and an empty one must become null in the record, not an
  // empty string.
  EXPECT_EQ(got.node, row.NodeName.empty() ? api::OptText() : api::OptText(row.NodeName));
  EXPECT_EQ(got.error, row.Error);
  EXPECT_EQ(got.endpoints_total, row.EndpointsTotal);
  EXPECT_EQ(got.endpoints_equal, row.EndpointsEqual);
  EXPECT_EQ(got.endpoints_discounted, row.EndpointsDiscounted);
}

TEST(BackupMappersTest, ABackupRecordFromItsRow) {
  const db::Backup full = FullBackup();
  // Starts from the full row, so the columns that are not cleared keep their values and are still
  // checked in the second pass.
  db::Backup running = full;
  running.FinishedAt.reset();
  running.SizeBytes.reset();
  running.RestoreTestedAt.reset();
  running.Status = "running";
  // The snapshot reference is plain text and not optional, so it is expected to come through as an
  // empty string, not as null.
  running.SnapshotRef.clear();
  for (const db::Backup& row : {full, running}) {
    SCOPED_TRACE(row.Status);
    const api::Backup got = MapBackup(row);
    ExpectBackup(got, row);
    // Spelled out once, so the helper above cannot share a mistake with the
    // mapper.
    EXPECT_EQ(got.created_at, api::InstantFromMillis(1'772'400'000'500));
    EXPECT_EQ(got.started_at, api::InstantFromMillis(1'772'400'001'000));
  }
  // Checked outside the loop because the two rows differ here: a set time must come through and a
  // cleared one must be null.
  EXPECT_EQ(MapBackup(full).restore_tested_at, api::InstantFromMillis(1'772'400'004'000));
  EXPECT_EQ(MapBackup(running).restore_tested_at, std::nullopt);
}

TEST(BackupMappersTest, ARestoreDrillRecordFromItsRow) {
  const db::ListRestoreDrillsByTenantRow full = FullDrill();
  db::ListRestoreDrillsByTenantRow running = full;
  running.FinishedAt.reset();
  running.EndpointsTotal.reset();
  running.EndpointsEqual.reset();
  running.EndpointsDiscounted.reset();
  running.Error.reset();
  running.NodeName.clear();  // its node is gone
  running.Status = "running";
  for (const auto& row : {full, running}) {
    SCOPED_TRACE(row.Status);
    ExpectDrill(MapRestoreDrill(row), row);
  }
  // States the null outright, since ExpectDrill works out its expected node with a condition of
  // its own.
  EXPECT_EQ(MapRestoreDrill(running).node, std::nullopt);
}

// The overview's latest backup and drill are the very records the listings
// answer with; its own figures are null where the row says 0.
TEST(BackupMappersTest, AnOverviewItemCarriesTheListingsRecords) {
  db::BackupOverviewRow row;
  row.TenantID = kTenantID;
  row.Slug = "acme";
  row.DisplayName = "Acme";
  row.BackupPolicy = "daily";
  row.DeploymentStopped = true;
  row.LastBackup = FullBackup();
  // The overview's own figures differ from those of the nested records, for example 2048 bytes
  // against 4096, so a mapper that took them from the last backup would fail.
  row.LastOkAt = 1'772'400'022'000;
  row.LastOkSizeBytes = 2048;
  row.RestoreTestedAt = 1'772'400'024'000;
  row.LastDrill = FullDrill();
  api::BackupOverviewItem got = MapBackupOverviewItem(row);
  EXPECT_EQ(got.tenant_id, UuidOf(row.TenantID));
  EXPECT_EQ(got.slug, "acme");
  EXPECT_EQ(got.display_name, "Acme");
  EXPECT_EQ(got.policy, "daily");
  EXPECT_TRUE(got.deployment_stopped);
  EXPECT_EQ(got.last_ok_at, InstantOf(row.LastOkAt));
  EXPECT_EQ(got.last_ok_size_bytes, 2048);
  EXPECT_EQ(got.restore_tested_at, InstantOf(row.RestoreTestedAt));
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(got.last_backup);
  ExpectBackup(*got.last_backup, row.LastBackup);
  ASSERT_TRUE(got.last_drill);
  ExpectDrill(*got.last_drill, row.LastDrill);

  // The nested rows stay at their defaults and must come out as absent, not as records with blank
  // fields. Likewise the zero times must give null and not an instant at time zero.
  db::BackupOverviewRow none;
  none.TenantID = kTenantID;
  none.Slug = "idle";
  got = MapBackupOverviewItem(none);
  EXPECT_FALSE(got.deployment_stopped);
  EXPECT_FALSE(got.last_backup);
  EXPECT_FALSE(got.last_drill);
  EXPECT_EQ(got.last_ok_at, std::nullopt);
  EXPECT_EQ(got.last_ok_size_bytes, std::nullopt);
  EXPECT_EQ(got.restore_tested_at, std::nullopt);
}

}  // namespace
}  // namespace steerd::handlers
