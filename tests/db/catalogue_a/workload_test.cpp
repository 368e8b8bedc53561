// The workload statements: a tenant's durable workload, ensured in one
// statement, and its generations through readiness, activation and
// retirement.

#include "fixture.h"

namespace steerd::db {
namespace {

// The helpers fill whole parameter structs with values the schema accepts, so a test changes only
// the fields it is about and a refusal can be traced to that change.
class WorkloadStatementsTest : public testing::CatalogueTest {
 protected:
  // The key and digest are derived: slug "acme" with image "app:1" gives "tenant:acme" and
  // "sha256:app:1". Each call makes a new id, so a second call for the same tenant offers an id
  // that the statement has to discard. The one instant fills both timestamps.
  EnsureTenantWorkloadParams Ensure(const Tenant& t, const std::string& image, int64_t at) {
    return {NewID(), t.ID, "tenant:" + t.Slug, "tenant", image, "sha256:" + image, at, at};
  }

  // ReadyAt is set whatever the state, so even a "failed" revision carries it. ActivatedAt and
  // RetiredAt stay unset; a test that needs them sets them itself.
  UpsertWorkloadRevisionParams Revision(const std::string& workload_id, const std::string& state,
                                        int64_t at) {
    UpsertWorkloadRevisionParams p;
    p.ID = NewID();
    p.WorkloadID = workload_id;
    p.ImageRef = "registry/app:1";
    p.ImageDigest = "sha256:aaa";
    p.ContainerName = "vyr-acme-" + p.ID.substr(0, 8);
    p.ContainerID = "cid-" + p.ID.substr(0, 8);
    p.Endpoint = "127.0.0.1:9001";
    p.State = state;
    p.CreatedAt = p.UpdatedAt = at;
    p.ReadyAt = at;
    return p;
  }

  // A function that returns a value cannot use ASSERT, so a failed upsert is reported by EXPECT
  // and an empty row is returned. The test then runs on, and later comparisons may fail as a
  // consequence.
  WorkloadRevision MustUpsert(const UpsertWorkloadRevisionParams& p) {
    auto r = q().workloads.UpsertWorkloadRevision(ctx_, p);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : WorkloadRevision{};
  }
};

TEST_F(WorkloadStatementsTest, EnsureInsertsThenKeepsIdentityRevisionAndObservation) {
  Tenant t = MakeTenant("acme");
  auto first = q().workloads.EnsureTenantWorkload(ctx_, Ensure(t, "app:1", 100));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->TenantID, t.ID);
  EXPECT_EQ(first->WorkloadKey, "tenant:acme");
  EXPECT_EQ(first->DesiredImage, "app:1");
  EXPECT_EQ(first->DesiredDigest, "sha256:app:1");
  EXPECT_EQ(first->DesiredState, "running");
  EXPECT_EQ(first->ObservedState, "provisioning");
  // The three optionals are joined by "or", so a value in any one of them fails the check.
  EXPECT_FALSE(first->ActiveRevisionID || first->LastError || first->LastCheckedAt);
  EXPECT_EQ(first->CreatedAt, 100);

  // What the runtime and the activation recorded since then.
  std::string rev = NewID();
  // The id belongs to no stored revision, and the workload's pointer takes it all the same.
  ASSERT_TRUE(q().workloads.SetWorkloadActiveRevision(ctx_, {first->ID, rev, 150}));
  ASSERT_TRUE(
      q().services.UpdateServiceWorkloadStatus(ctx_, {first->ID, "healthy", "slow start", 160}));
  // Without a WHERE this reaches every workload, which is harmless here because only one exists
  // yet. It gives the second ensure a stopped state to overturn.
  ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE managed_workload SET desired_state = 'stopped'"));

  // This offers a new id, another key and a creation time of 200. The stored row must still be
  // found by its tenant, since neither the id nor the key matches.
  auto again = Ensure(t, "app:2", 200);
  again.WorkloadKey = "preview:acme";
  again.Kind = "preview";
  again.DesiredDigest = std::nullopt;
  auto second = q().workloads.EnsureTenantWorkload(ctx_, again);
  ASSERT_TRUE(second) << second.error().Message();
  // Copying the first row makes the comparison cover what must not move: id, key and CreatedAt
  // 100. DesiredState is copied as "running", so equality also proves that 'stopped' was undone.
  EnsureTenantWorkloadRow want = *first;
  want.Kind = "preview";
  want.DesiredImage = "app:2";
  want.DesiredDigest = std::nullopt;
  want.ActiveRevisionID = rev;
  want.ObservedState = "healthy";
  want.LastError = "slow start";
  want.LastCheckedAt = 160;
  want.UpdatedAt = 200;
  EXPECT_EQ(*second, want);  // id, key and creation kept; back to running

  auto got = q().workloads.GetWorkloadByTenant(ctx_, t.ID);
  ASSERT_TRUE(got) << got.error().Message();
  // The comparison goes through the TenantWorkloadColumns part of the row, so only those columns
  // are checked here.
  EXPECT_EQ(static_cast<const TenantWorkloadColumns&>(*got), want);

  // A null tenant matches nothing, not the service workloads without one.
  ASSERT_TRUE(
      q().services.EnsureServiceWorkload(ctx_, {NewID(), "service:mcp", "mcp:1", {}, 1, 1}));
  EXPECT_TRUE(q().workloads.GetWorkloadByTenant(ctx_, std::nullopt).error().Is(ErrorKind::kNoRows));
  EXPECT_TRUE(q().workloads.GetWorkloadByTenant(ctx_, NewID()).error().Is(ErrorKind::kNoRows));
}

TEST_F(WorkloadStatementsTest, EnsureRefusesAKeyAnotherTenantHolds) {
  Tenant a = MakeTenant("a");
  Tenant b = MakeTenant("b");
  ASSERT_TRUE(q().workloads.EnsureTenantWorkload(ctx_, Ensure(a, "app:1", 1)));
  // Tenant b has no workload, so this is an insert, and its key collides with a's. The clash must
  // surface as an error instead of being absorbed as an update of a's row.
  auto clash = Ensure(b, "app:1", 2);
  clash.WorkloadKey = "tenant:a";
  auto r = q().workloads.EnsureTenantWorkload(ctx_, clash);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsUniqueViolation(r.error()));
  EXPECT_TRUE(q().workloads.GetWorkloadByTenant(ctx_, b.ID).error().Is(ErrorKind::kNoRows));

  auto bad_kind = Ensure(b, "app:1", 3);
  bad_kind.Kind = "daemon";
  // 23514 is PostgreSQL's check violation and 23503 below its foreign key violation, so a wrong
  // kind and a missing tenant are told apart by code.
  EXPECT_EQ(q().workloads.EnsureTenantWorkload(ctx_, bad_kind).error().SqlState(), "23514");
  auto orphan = Ensure(b, "app:1", 3);
  orphan.TenantID = NewID();
  EXPECT_EQ(q().workloads.EnsureTenantWorkload(ctx_, orphan).error().SqlState(), "23503");
}

TEST_F(WorkloadStatementsTest, UpsertRevisionKeepsWorkloadCreationAndStamps) {
  Tenant t = MakeTenant("acme");
  auto w = q().workloads.EnsureTenantWorkload(ctx_, Ensure(t, "app:1", 100));
  ASSERT_TRUE(w);
  auto p = Revision(w->ID, "ready", 300);
  p.ActivatedAt = 999;  // written on insert
  WorkloadRevision inserted = MustUpsert(p);
  EXPECT_EQ(inserted.State, "ready");
  EXPECT_EQ(inserted.ActivatedAt, 999);
  EXPECT_EQ(*q().workloads.GetWorkloadRevision(ctx_, p.ID), inserted);

  // Activation moves the stamp from 999 to 400. That differs both from the inserted value and from
  // the null offered next, so the final value shows which write won.
  ASSERT_TRUE(q().workloads.ActivateWorkloadRevision(ctx_, {p.ID, 400}));
  auto rewrite = p;
  rewrite.WorkloadID = w->ID;
  rewrite.ImageRef = "registry/app:2";
  rewrite.ImageDigest = "sha256:bbb";
  rewrite.Endpoint = "127.0.0.1:9002";
  rewrite.State = "failed";
  rewrite.LastError = "probe failed";
  // The rewrite reuses the id and so meets the stored row. It offers a creation time of 500 and a
  // retirement time of 520, but the expected row is copied from the insert and keeps 300 and no
  // retirement: the upsert must ignore both.
  rewrite.CreatedAt = 500;
  rewrite.ReadyAt = 510;
  rewrite.ActivatedAt = std::nullopt;
  rewrite.RetiredAt = 520;
  rewrite.UpdatedAt = 530;
  WorkloadRevision updated = MustUpsert(rewrite);
  WorkloadRevision want = inserted;
  want.ImageRef = "registry/app:2";
  want.ImageDigest = "sha256:bbb";
  want.Endpoint = "127.0.0.1:9002";
  want.State = "failed";
  want.LastError = "probe failed";
  // ReadyAt follows the rewrite, from 300 to 510, unlike the activation stamp.
  want.ReadyAt = 510;
  want.ActivatedAt = 400;  // the activation's stamp, not the given null
  want.UpdatedAt = 530;
  EXPECT_EQ(updated, want);

  // The values are positional: endpoint, container id, container name, then the update time. The
  // state stays "failed", because this statement does not touch it.
  ASSERT_TRUE(q().workloads.UpdateWorkloadRevisionEndpoint(
      ctx_, {p.ID, "10.0.0.9:80", "cid-new", "unit-new", 600}));
  want.Endpoint = "10.0.0.9:80";
  want.ContainerID = "cid-new";
  want.ContainerName = "unit-new";
  want.UpdatedAt = 600;
  EXPECT_EQ(*q().workloads.GetWorkloadRevision(ctx_, p.ID), want);

  EXPECT_TRUE(q().workloads.GetWorkloadRevision(ctx_, NewID()).error().Is(ErrorKind::kNoRows));
  auto orphan = Revision(NewID(), "ready", 1);
  EXPECT_EQ(q().workloads.UpsertWorkloadRevision(ctx_, orphan).error().SqlState(), "23503");
}

TEST_F(WorkloadStatementsTest, ActivationRetiresEveryOtherGenerationButTheFailed) {
  Tenant t = MakeTenant("acme");
  auto w = q().workloads.EnsureTenantWorkload(ctx_, Ensure(t, "app:1", 100));
  ASSERT_TRUE(w);
  WorkloadRevision r1 = MustUpsert(Revision(w->ID, "active", 10));
  auto p2 = Revision(w->ID, "retired", 20);
  // A retirement time already present shows that retiring stamps again: 25 becomes 1000 below.
  p2.RetiredAt = 25;
  WorkloadRevision r2 = MustUpsert(p2);
  WorkloadRevision r3 = MustUpsert(Revision(w->ID, "failed", 30));
  WorkloadRevision r4 = MustUpsert(Revision(w->ID, "ready", 40));
  // Another workload's generation is not touched.
  Tenant other = MakeTenant("other");
  auto w2 = q().workloads.EnsureTenantWorkload(ctx_, Ensure(other, "app:1", 100));
  ASSERT_TRUE(w2);
  WorkloadRevision foreign = MustUpsert(Revision(w2->ID, "active", 50));

  // The activation sequence, every step at one instant.
  const int64_t at = 1000;
  // The new generation is marked active, the workload is pointed at it, and the rest are retired.
  // The last statement is given r4's id as the one to spare.
  ASSERT_TRUE(q().workloads.ActivateWorkloadRevision(ctx_, {r4.ID, at}));
  ASSERT_TRUE(q().workloads.SetWorkloadActiveRevision(ctx_, {w->ID, r4.ID, at}));
  ASSERT_TRUE(q().workloads.RetireOtherWorkloadRevisions(ctx_, {w->ID, r4.ID, at}));

  // The reference member is valid because the rows it names are locals that outlive the loop.
  struct Want {
    const WorkloadRevision& before;
    std::string state;
    std::optional<int64_t> retired_at;
    int64_t updated_at;
  };
  // Active r1 and already retired r2 both end at 1000. Failed r3 keeps its state and update time
  // 30, and the other workload's revision keeps 50.
  for (const Want& c :
       {Want{r1, "retired", at, at}, Want{r2, "retired", at, at},
        Want{r3, "failed", std::nullopt, 30}, Want{foreign, "active", std::nullopt, 50}}) {
    auto got = q().workloads.GetWorkloadRevision(ctx_, c.before.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->State, c.state) << c.before.ID;
    EXPECT_EQ(got->RetiredAt, c.retired_at) << c.before.ID;
    EXPECT_EQ(got->UpdatedAt, c.updated_at) << c.before.ID;
  }
  auto active = q().workloads.GetWorkloadRevision(ctx_, r4.ID);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->State, "active");
  EXPECT_EQ(active->ActivatedAt, at);
  EXPECT_FALSE(active->RetiredAt.has_value());
  auto workload = q().workloads.GetWorkloadByTenant(ctx_, t.ID);
  ASSERT_TRUE(workload);
  EXPECT_EQ(workload->ActiveRevisionID, r4.ID);
  EXPECT_EQ(workload->UpdatedAt, at);

  // Nothing else to retire, an unknown revision, a cleared pointer: all succeed.
  ASSERT_TRUE(q().workloads.RetireOtherWorkloadRevisions(ctx_, {w2->ID, foreign.ID, 2000}));
  // This revision is the only one of its workload and is the one spared, so its update time must
  // stay 50 and not become 2000.
  EXPECT_EQ(q().workloads.GetWorkloadRevision(ctx_, foreign.ID)->UpdatedAt, 50);
  EXPECT_TRUE(q().workloads.ActivateWorkloadRevision(ctx_, {NewID(), 2000}));
  ASSERT_TRUE(q().workloads.SetWorkloadActiveRevision(ctx_, {w->ID, std::nullopt, 2100}));
  EXPECT_FALSE(q().workloads.GetWorkloadByTenant(ctx_, t.ID)->ActiveRevisionID.has_value());
}

}  // namespace
}  // namespace steerd::db
