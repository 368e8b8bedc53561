// The snapshot statements: snapshot instances of a source tenant, what counts
// as live and expired, the first-request-wins promote request, the
// compare-and-set moves of a tenant's state, and a tenant's own backups.

#include <algorithm>

#include "fixture.h"

namespace steerd::db {
namespace {

// These tests follow snapshot instances from creation through restore, promotion and expiry, along
// with the tenant state changes that go with them. SetUp leaves one source tenant with one
// finished backup, and MakeCopy adds copies of it whose purpose, state and instants a test picks.
// Statements that claim something answer with the changed row, or with kNoRows when another
// request came first or the state did not match. The race tests run such a claim on two
// connections to show that just one wins.
class SnapshotStatementsTest : public testing::CatalogueTest {
 protected:
  // The base set-up has to run first: it prepares the cipher that q() needs and empties the
  // tables, which would take these rows with it.
  void SetUp() override {
    CatalogueTest::SetUp();
    source_ = MakeTenant("source");
    backup_ = MakeBackup(source_.ID, 100, 200);
  }

  // A copy of the source (a tenant of kind "snapshot") with its instance.
  SnapshotInstance MakeCopy(const std::string& slug, const std::string& purpose, int64_t created_at,
                            int64_t expires_at, const std::string& state = "active",
                            std::optional<std::string> backup = std::nullopt) {
    // An instance is keyed by its copy's tenant, so the tenant is made first. The instance starts
    // without a restore instant or an error, and uses the shared backup unless another is given.
    Tenant copy = MakeTenant(slug, state, "snapshot");
    CreateSnapshotInstanceParams p{copy.ID,    source_.ID,   backup.value_or(backup_),
                                   expires_at, std::nullopt, std::nullopt,
                                   created_at, purpose};
    auto s = q().snapshots.CreateSnapshotInstance(ctx_, p);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : SnapshotInstance{};
  }

  // Keeps the order of the rows, so comparing the result also checks how a statement sorts.
  static std::vector<std::string> Slugs(const std::vector<Tenant>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.Slug);
    return out;
  }

  // Made anew for every test, with a backup that started at 100 and finished at 200.
  Tenant source_;
  std::string backup_;
};

TEST_F(SnapshotStatementsTest, CreateGetAndTheOneViewPerBackupRule) {
  Tenant copy = MakeTenant("copy", "provisioning", "snapshot");
  // The restore instant 300 and the error are set from the start, to show that creation stores
  // them as given. The 400 is the creation instant.
  CreateSnapshotInstanceParams p{copy.ID, source_.ID,        backup_, 9000,
                                 300,     "earlier failure", 400,     "view"};
  auto created = q().snapshots.CreateSnapshotInstance(ctx_, p);
  ASSERT_TRUE(created) << created.error().Message();
  SnapshotInstance want{copy.ID,           source_.ID, backup_, 9000,        300,
                        "earlier failure", 400,        "view",  std::nullopt};
  EXPECT_EQ(*created, want);
  EXPECT_EQ(*q().snapshots.GetSnapshotInstance(ctx_, copy.ID), want);
  EXPECT_EQ(*q().snapshots.GetSnapshotInstanceByBackup(ctx_, {backup_, "view"}), want);
  EXPECT_TRUE(q().snapshots.GetSnapshotInstance(ctx_, NewID()).error().Is(ErrorKind::kNoRows));
  // The same backup asked for under the other purpose finds nothing, so the purpose is part of the
  // lookup.
  EXPECT_TRUE(q().snapshots.GetSnapshotInstanceByBackup(ctx_, {backup_, "import"})
                  .error()
                  .Is(ErrorKind::kNoRows));

  struct Case {
    const char* name;
    // Alters a copy of the parameters that were already inserted. Left unaltered, they fail
    // because the copy's tenant already has an instance.
    std::function<void(CreateSnapshotInstanceParams&)> change;
    std::string sqlstate;
  };
  // The codes are PostgreSQL's: 23505 for a unique rule, 23514 for a check and 23503 for a foreign
  // key.
  const std::vector<Case> refused = {
      {"second instance of one copy", [](auto&) {}, "23505"},
      {"second view of one backup",
       [&](auto& c) { c.TenantID = MakeTenant("view2", "active", "snapshot").ID; }, "23505"},
      {"purpose outside its values",
       [&](auto& c) {
         // A new copy keeps the first rule out of the way. The odd purpose is not "view" either,
         // so only the check can refuse the row.
         c.TenantID = MakeTenant("odd", "active", "snapshot").ID;
         c.Purpose = "peek";
       },
       "23514"},
      {"unknown backup",
       [&](auto& c) {
         c.TenantID = MakeTenant("nobackup", "active", "snapshot").ID;
         c.BackupID = NewID();
       },
       "23503"},
      {"unknown copy",
       [&](auto& c) {
         c.TenantID = NewID();
         // The purpose changes too, because a second view of this backup would break the one-view
         // rule as well, and the test could no longer tell which rule answered.
         c.Purpose = "import";
       },
       "23503"},
  };
  for (const Case& c : refused) {
    CreateSnapshotInstanceParams bad = p;
    c.change(bad);
    auto r = q().snapshots.CreateSnapshotInstance(ctx_, bad);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().SqlState(), c.sqlstate) << c.name;
  }
}

// The trials are created at 500, 700 and 600, so the newest is neither the first nor the last one
// inserted, and insertion order cannot pass for the right answer.
TEST_F(SnapshotStatementsTest, ImportTrialsShareABackupAndTheNewestIsFound) {
  SnapshotInstance older = MakeCopy("trial-a", "import", 500, 9000);
  SnapshotInstance newer = MakeCopy("trial-b", "import", 700, 9000);
  SnapshotInstance middle = MakeCopy("trial-c", "import", 600, 9000);
  auto found = q().snapshots.GetSnapshotInstanceByBackup(ctx_, {backup_, "import"});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, newer);

  // Equal instants: the answer is still one fixed row.
  SnapshotInstance tie = MakeCopy("trial-d", "import", 700, 9000);
  // With both at 700, the greater tenant id decides. Ids are generated, so which trial that is can
  // change from run to run.
  std::string expected = std::max(tie.TenantID, newer.TenantID);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(q().snapshots.GetSnapshotInstanceByBackup(ctx_, {backup_, "import"})->TenantID,
              expected);
  }
  (void)older;
  (void)middle;
}

TEST_F(SnapshotStatementsTest, LiveCountsAndListsBySource) {
  Tenant other_source = MakeTenant("other-source");
  std::string other_backup = MakeBackup(other_source.ID, 100, 200);
  // The four copies of the source differ in purpose and state and are created at 100, 200, 300 and
  // 400, while the other source gets one live trial created at 50.
  MakeCopy("v-live", "view", 100, 9000, "active");
  MakeCopy("i-failed", "import", 200, 9000, "failed");
  MakeCopy("i-archived", "import", 300, 9000, "archived");
  SnapshotInstance provisioning = MakeCopy("i-prov", "import", 400, 9000, "provisioning");
  ASSERT_TRUE(q().snapshots.MarkSnapshotInstanceRestored(ctx_, {provisioning.TenantID, 450}));
  Tenant foreign = MakeTenant("foreign", "active", "snapshot");
  ASSERT_TRUE(q().snapshots.CreateSnapshotInstance(
      ctx_, {foreign.ID, other_source.ID, other_backup, 9000, {}, {}, 50, "import"}));

  // A failed copy is live; an archived one is not.
  EXPECT_EQ(*q().snapshots.CountLiveSnapshotInstancesBySource(ctx_, source_.ID), 3);
  // Without the view, the failed and the provisioning trial remain.
  EXPECT_EQ(*q().snapshots.CountLiveImportTrialsBySource(ctx_, source_.ID), 2);
  // Counts across sources: the three live copies here and the one of the other source.
  EXPECT_EQ(*q().snapshots.CountLiveSnapshotInstances(ctx_), 4);
  // An unknown source counts 0 and is not an error.
  EXPECT_EQ(*q().snapshots.CountLiveSnapshotInstancesBySource(ctx_, NewID()), 0);

  // The lists take every instance of the source, live or not.
  auto tenants = q().snapshots.ListSnapshotTenantsBySource(ctx_, source_.ID);
  ASSERT_TRUE(tenants) << tenants.error().Message();
  // Oldest copy first. MakeTenant stamps every tenant 1000, so this order can only come from the
  // instances' creation instants.
  EXPECT_EQ(Slugs(*tenants),
            (std::vector<std::string>{"v-live", "i-failed", "i-archived", "i-prov"}));
  EXPECT_EQ((*tenants)[0].Kind, "snapshot");

  auto rows = q().snapshots.ListSnapshotInstancesBySource(ctx_, source_.ID);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 4u);
  const auto& first = rows->front();  // newest first
  EXPECT_EQ(first.TenantID, provisioning.TenantID);
  EXPECT_EQ(first.SourceTenantID, source_.ID);
  EXPECT_EQ(first.BackupID, backup_);
  EXPECT_EQ(first.ExpiresAt, 9000);
  EXPECT_EQ(first.RestoredAt, 450);
  EXPECT_EQ(first.CreatedAt, 400);
  EXPECT_EQ(first.Purpose, "import");
  // The slug, the state and the public host belong to the copy's tenant and are joined to the
  // instance row.
  EXPECT_EQ(first.Slug, "i-prov");
  EXPECT_EQ(first.State, "provisioning");
  EXPECT_FALSE(first.PublicHost.has_value());
  std::vector<std::string> states;
  for (const auto& r : *rows) states.push_back(r.State);
  // The reverse of the tenant list above: this one starts with the copy created at 400 and ends
  // with the one from 100.
  EXPECT_EQ(states, (std::vector<std::string>{"provisioning", "archived", "failed", "active"}));

  auto empty = q().snapshots.ListSnapshotInstancesBySource(ctx_, NewID());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(q().snapshots.ListSnapshotTenantsBySource(ctx_, NewID())->empty());
}

TEST_F(SnapshotStatementsTest, ExpiredAreLiveCopiesPastExpiryOrOfAnArchivedSource) {
  const int64_t now = 5000;
  // A copy that expires exactly at the asked instant already counts as expired; the one at 5001
  // below does not.
  MakeCopy("at-now", "view", 1, now, "active");
  // A failed copy is still live and so can expire, while the archived one below is left out
  // although its expiry is earlier still.
  MakeCopy("past", "import", 2, now - 1000, "failed");
  MakeCopy("future", "import", 3, now + 1, "active");
  MakeCopy("archived-copy", "import", 4, now - 2000, "archived");
  // A source that was archived takes its copies with it, expired or not.
  Tenant gone = MakeTenant("gone", "archived");
  std::string gone_backup = MakeBackup(gone.ID, 1, 2);
  Tenant orphan = MakeTenant("orphaned", "active", "snapshot");
  // Expires at 105000, far past the asked instant, so only its archived source can put it on the
  // list.
  ASSERT_TRUE(q().snapshots.CreateSnapshotInstance(
      ctx_, {orphan.ID, gone.ID, gone_backup, now + 100000, {}, {}, 5, "view"}));

  auto expired = q().snapshots.ListExpiredSnapshotInstances(ctx_, now);
  ASSERT_TRUE(expired) << expired.error().Message();
  // Sorted by expiry: 4000, 5000, 105000. The creation order would put "at-now" first.
  EXPECT_EQ(Slugs(*expired), (std::vector<std::string>{"past", "at-now", "orphaned"}));

  // At 0 no copy has reached its expiry, which leaves only the one whose source is archived.
  auto none = q().snapshots.ListExpiredSnapshotInstances(ctx_, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(Slugs(*none), (std::vector<std::string>{"orphaned"}));
}

TEST_F(SnapshotStatementsTest, RestoreOutcomeStatements) {
  SnapshotInstance s = MakeCopy("copy", "import", 1, 9000);
  // A failed restore leaves a message and no restore instant.
  ASSERT_TRUE(q().snapshots.SetSnapshotInstanceError(ctx_, {s.TenantID, "restore failed"}));
  EXPECT_EQ(q().snapshots.GetSnapshotInstance(ctx_, s.TenantID)->Error, "restore failed");

  // Restored clears the error; a later error keeps the restore stamp.
  ASSERT_TRUE(q().snapshots.MarkSnapshotInstanceRestored(ctx_, {s.TenantID, 700}));
  auto restored = q().snapshots.GetSnapshotInstance(ctx_, s.TenantID);
  EXPECT_EQ(restored->RestoredAt, 700);
  EXPECT_FALSE(restored->Error.has_value());
  ASSERT_TRUE(q().snapshots.SetSnapshotInstanceError(ctx_, {s.TenantID, "late check failed"}));
  auto both = q().snapshots.GetSnapshotInstance(ctx_, s.TenantID);
  EXPECT_EQ(both->RestoredAt, 700);
  EXPECT_EQ(both->Error, "late check failed");
  // A null takes the error away and does not touch the restore instant.
  ASSERT_TRUE(q().snapshots.SetSnapshotInstanceError(ctx_, {s.TenantID, std::nullopt}));
  EXPECT_FALSE(q().snapshots.GetSnapshotInstance(ctx_, s.TenantID)->Error.has_value());

  // A reset clears the whole outcome and nothing else.
  ASSERT_TRUE(q().snapshots.SetSnapshotInstanceError(ctx_, {s.TenantID, "again"}));
  ASSERT_TRUE(q().snapshots.ClearSnapshotInstanceRestore(ctx_, s.TenantID));
  // MakeCopy returned the row before any outcome was written, so after a reset the stored row must
  // equal it in full.
  SnapshotInstance want = s;
  EXPECT_EQ(*q().snapshots.GetSnapshotInstance(ctx_, s.TenantID), want);

  // Unknown instances: every exec succeeds and changes nothing.
  for (const Status& st : {q().snapshots.SetSnapshotInstanceError(ctx_, {NewID(), "x"}),
                           q().snapshots.MarkSnapshotInstanceRestored(ctx_, {NewID(), 1}),
                           q().snapshots.ClearSnapshotInstanceRestore(ctx_, NewID()),
                           q().snapshots.ClearSnapshotPromote(ctx_, NewID())}) {
    // Success therefore does not tell a caller that the instance exists.
    EXPECT_TRUE(st) << st.error().Message();
  }
}

TEST_F(SnapshotStatementsTest, PromoteRequestFirstWinsUntilWithdrawn) {
  SnapshotInstance s = MakeCopy("trial", "import", 1, 9000);
  // Withdrawing when nothing is pending changes nothing.
  ASSERT_TRUE(q().snapshots.ClearSnapshotPromote(ctx_, s.TenantID));
  // Compares the whole row, so a withdrawal that touched some other column would fail too.
  EXPECT_EQ(*q().snapshots.GetSnapshotInstance(ctx_, s.TenantID), s);

  auto first = q().snapshots.RequestSnapshotPromote(ctx_, {s.TenantID, 800});
  ASSERT_TRUE(first) << first.error().Message();
  SnapshotInstance want = s;
  want.PromoteRequestedAt = 800;
  EXPECT_EQ(*first, want);
  // The loser gets kNoRows, not the pending request, and the stored instant stays at 800 rather
  // than moving to 900.
  auto second = q().snapshots.RequestSnapshotPromote(ctx_, {s.TenantID, 900});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorKind::kNoRows));
  EXPECT_EQ(q().snapshots.GetSnapshotInstance(ctx_, s.TenantID)->PromoteRequestedAt, 800);

  ASSERT_TRUE(q().snapshots.ClearSnapshotPromote(ctx_, s.TenantID));
  EXPECT_FALSE(q().snapshots.GetSnapshotInstance(ctx_, s.TenantID)->PromoteRequestedAt.has_value());
  // Once withdrawn, the slot is free and the next request is again a first one.
  auto renewed = q().snapshots.RequestSnapshotPromote(ctx_, {s.TenantID, 1000});
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_EQ(renewed->PromoteRequestedAt, 1000);

  EXPECT_TRUE(
      q().snapshots.RequestSnapshotPromote(ctx_, {NewID(), 1}).error().Is(ErrorKind::kNoRows));

  // A request without its instant is refused rather than recorded as none.
  ASSERT_TRUE(q().snapshots.ClearSnapshotPromote(ctx_, s.TenantID));
  // The withdrawal just above matters: with a request still pending, the refusal could come from
  // that instead. The kind is kValidation, so a caller can tell a blank instant from a lost
  // request.
  auto blank = q().snapshots.RequestSnapshotPromote(ctx_, {s.TenantID, std::nullopt});
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().Is(ErrorKind::kValidation)) << blank.error().Message();
  EXPECT_FALSE(q().snapshots.GetSnapshotInstance(ctx_, s.TenantID)->PromoteRequestedAt.has_value());
}

TEST_F(SnapshotStatementsTest, PromoteRequestRaceOnTwoConnections) {
  SnapshotInstance s = MakeCopy("trial", "import", 1, 9000);
  // Each claim raises the stamp before using it, so the first sends 101 and the second 102, and
  // the stored value names the winner. The first claim is done before the second thread starts, so
  // the two never touch the counter at once.
  int64_t stamp = 100;
  auto [first, second] = RaceOnTwoConnections([&](Queries& qq) {
    return qq.snapshots.RequestSnapshotPromote(ctx_, {s.TenantID, ++stamp});
  });
  EXPECT_TRUE(first);
  // The second claim waits on the row until the first commits, then finds a request already
  // pending and changes nothing.
  EXPECT_FALSE(second);
  EXPECT_EQ(q().snapshots.GetSnapshotInstance(ctx_, s.TenantID)->PromoteRequestedAt, 101);
}

TEST_F(SnapshotStatementsTest, PromotingTrialIsTheEarliestPendingRequest) {
  EXPECT_TRUE(
      q().snapshots.GetPromotingTrialBySource(ctx_, source_.ID).error().Is(ErrorKind::kNoRows));
  SnapshotInstance a = MakeCopy("trial-a", "import", 1, 9000);
  // Created after trial-a and asked for after it too, but with the earlier request instant, 400
  // against 500. Only an order by that instant puts it first.
  SnapshotInstance b = MakeCopy("trial-b", "import", 2, 9000, "archived");
  MakeCopy("trial-c", "import", 3, 9000);
  ASSERT_TRUE(q().snapshots.RequestSnapshotPromote(ctx_, {a.TenantID, 500}));
  ASSERT_TRUE(
      q().snapshots.RequestSnapshotPromote(ctx_, {b.TenantID, 400}));  // archived still counts
  auto got = q().snapshots.GetPromotingTrialBySource(ctx_, source_.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Slug, "trial-b");
  // The answer is the trial's full tenant row, not its snapshot instance.
  EXPECT_EQ(*got, *q().tenants.GetTenant(ctx_, b.TenantID));

  ASSERT_TRUE(q().snapshots.ClearSnapshotPromote(ctx_, b.TenantID));
  // With trial-b withdrawn, the request from 500 is next. trial-c never asked and is passed over.
  EXPECT_EQ(q().snapshots.GetPromotingTrialBySource(ctx_, source_.ID)->Slug, "trial-a");
}

TEST_F(SnapshotStatementsTest, StateClaimsCompareAndSet) {
  Tenant t = MakeTenant("acme", "suspended");
  // The wrong expected state: nothing changes.
  auto lost = q().snapshots.ClaimTenantForPromote(ctx_, {t.ID, "provisioning", 2000, "active"});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(ErrorKind::kNoRows));
  EXPECT_EQ(*q().tenants.GetTenant(ctx_, t.ID), t);

  auto won = q().snapshots.ClaimTenantForPromote(ctx_, {t.ID, "provisioning", 2000, "suspended"});
  ASSERT_TRUE(won) << won.error().Message();
  Tenant want = t;
  want.State = "provisioning";
  want.UpdatedAt = 2000;
  EXPECT_EQ(*won, want);

  // The claim above moved the tenant to provisioning, so expecting "active" fails here.
  auto reset = q().snapshots.RequestTrialReset(ctx_, {t.ID, "provisioning", 3000, "active"});
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().Is(ErrorKind::kNoRows));
  // The state to set may equal the expected one. The state then stays as it is, and only the
  // reseed request and the update instant move to 3000.
  auto armed = q().snapshots.RequestTrialReset(ctx_, {t.ID, "provisioning", 3000, "provisioning"});
  ASSERT_TRUE(armed) << armed.error().Message();
  want.ReseedRequestedAt = 3000;
  want.UpdatedAt = 3000;
  EXPECT_EQ(*armed, want);

  // An unknown tenant gives the same kNoRows as a wrong state, so a caller cannot tell the two
  // apart from the error.
  EXPECT_TRUE(q().snapshots.ClaimTenantForPromote(ctx_, {NewID(), "active", 1, "active"})
                  .error()
                  .Is(ErrorKind::kNoRows));
  EXPECT_TRUE(q().snapshots.RequestTrialReset(ctx_, {NewID(), "active", 1, "active"})
                  .error()
                  .Is(ErrorKind::kNoRows));
}

TEST_F(SnapshotStatementsTest, StateClaimsRaceOnTwoConnections) {
  Tenant t = MakeTenant("acme", "active");
  // The second claim queues behind the first one's row lock. After the commit PostgreSQL checks
  // its condition again on the new row, which now says provisioning instead of active, so it
  // matches nothing.
  auto [a, b] = RaceOnTwoConnections([&](Queries& qq) {
    return qq.snapshots.ClaimTenantForPromote(ctx_, {t.ID, "provisioning", 2000, "active"});
  });
  EXPECT_TRUE(a);
  EXPECT_FALSE(b);
  EXPECT_EQ(q().tenants.GetTenant(ctx_, t.ID)->State, "provisioning");

  // The reset sets the same state as the claim above, so a new tenant in "failed" is needed for
  // the first of the two to match.
  Tenant trial = MakeTenant("trial", "failed", "snapshot");
  auto [c, d] = RaceOnTwoConnections([&](Queries& qq) {
    return qq.snapshots.RequestTrialReset(ctx_, {trial.ID, "provisioning", 4000, "failed"});
  });
  EXPECT_TRUE(c);
  EXPECT_FALSE(d);
  auto after = q().tenants.GetTenant(ctx_, trial.ID);
  EXPECT_EQ(after->State, "provisioning");
  EXPECT_EQ(after->ReseedRequestedAt, 4000);
}

TEST_F(SnapshotStatementsTest, SelfBackupsNewestFirstByFinishOrStart) {
  // backup_ finished at 200.
  std::string running = MakeBackup(source_.ID, 350);     // sorts at 350
  // Started as early as backup_ but finished last, so it leads only if the finish decides; by
  // start alone it would fall behind the next one.
  std::string late = MakeBackup(source_.ID, 100, 400);   // finished 400
  std::string early = MakeBackup(source_.ID, 250, 300);  // finished 300
  Tenant other = MakeTenant("other");
  // Its finish at 2000 would head the list if another tenant's backups were let in.
  MakeBackup(other.ID, 1000, 2000);

  auto all = q().snapshots.ListSelfBackups(ctx_, {source_.ID, 10});
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> ids;
  for (const auto& b : *all) ids.push_back(b.ID);
  // The instants that decide are 400, 350, 300 and 200. The running backup has no finish yet and
  // so takes its place by its start.
  EXPECT_EQ(ids, (std::vector<std::string>{late, running, early, backup_}));
  const Backup& r = (*all)[1];
  EXPECT_EQ(r.TenantID, source_.ID);
  EXPECT_EQ(r.Kind, "manual");
  EXPECT_EQ(r.StartedAt, 350);
  EXPECT_FALSE(r.FinishedAt.has_value());
  EXPECT_EQ(r.Status, "running");
  EXPECT_EQ(r.Digest, "");

  // The second parameter caps the rows: two of the four come back.
  auto two = q().snapshots.ListSelfBackups(ctx_, {source_.ID, 2});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  EXPECT_TRUE(q().snapshots.ListSelfBackups(ctx_, {NewID(), 10})->empty());
}

}  // namespace
}  // namespace steerd::db
