// Retirement of absent previews and the teardown of archived ephemeral
// tenants, on real rows with recording fakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "reconcile/plan.h"
#include "reconcile/reconciler.h"
#include "support/reconcile/fakes.h"
#include "support/reconcile/rows.h"

namespace steerd::reconcile {
namespace {

using testing::DatabaseSuite;
using testing::Fakes;
using ::testing::HasSubstr;

// In milliseconds, the unit of NowMillis() and of the absence stamps: one day is 86,400,000.
constexpr int64_t kDay = 24 * 3600 * 1000;

// Rows live in a database the tests share, while the fakes, the log and the reconciler are built
// anew by Wire. A test makes its tenants, runs one pass at a time, then reads the rows back and
// looks up the side effects in fakes_.log. Most tests need two passes, since a tenant is derouted
// in one and dropped in a later one.
class RetirementTest : public DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so without this check
    // the statements below would run on a suite that failed to start.
    if (HasFatalFailure()) return;
    // The suite shares one database: earlier tests' tenants are neither
    // candidates nor torn down in this one.
    Exec("UPDATE tenant SET ephemeral = 0");
    Wire(true);
  }

  // Gives a new reconciler, an empty call log and no log lines, but leaves the rows alone. fakes_
  // has to be replaced first, because both listers record into its log. It may be called again
  // within a test.
  void Wire(bool with_listers) {
    fakes_ = Fakes{};
    tags_ = std::make_shared<testing::FakePreviewTagLister>(fakes_.log);
    branches_ = std::make_shared<testing::FakePreviewBranchLister>(fakes_.log);
    lines_.clear();
    Config cfg;
    cfg.BaseHost = "example.test";
    cfg.DefaultImage = "reg/vyrd:7";
    // The line arrives as a view, so it is copied into an owned string for the checks made after
    // the pass.
    cfg.Logger = [this](std::string_view l) { lines_.emplace_back(l); };
    r_ = Reconciler::New(pool_, Q(), fakes_.node, fakes_.routes, fakes_.mail, cfg);
    fakes_.Equip(*r_);
    if (with_listers) r_->WithPreviewRetirementChecks(tags_, branches_, "");
    // The listing must not be empty: an empty registry counts as unconfirmed absence and keeps
    // every candidate. This one tag belongs to no test's preview, so by default a preview's tag is
    // missing.
    tags_->tags = {"preview-unrelated"};
  }

  // An ephemeral preview of the branch, absent for the given time, with a
  // route.
  db::Tenant Preview(const std::string& slug, int64_t absent_for = 2 * kDay,
                     const std::string& branch = "") {
    // Without a branch the slug doubles as one. A test passes a branch only when the two must
    // differ.
    auto t = MakeTenant(slug, [&](db::CreateTenantParams& p) {
      p.Kind = "preview";
      p.Ephemeral = 1;
      p.State = "active";
      p.Branch = branch.empty() ? slug : branch;
    });
    // The stamp is backdated in SQL, so no test has to wait for the grace to run out. The default
    // of two days lies beyond the grace; AbsentPreviewIsDeroutedThenDropped passes half a day to
    // stay within it.
    Exec("UPDATE tenant SET preview_absent_since = $2 WHERE id = $1",
         dbx::Args(t.ID, NowMillis() - absent_for));
    Route(t);
    // The row is read again because t was filled before the stamp was written and does not carry
    // it.
    return *Q().tenants.GetTenant(ctx_, t.ID);
  }
  void Route(const db::Tenant& t) {
    auto r =
        Q().routes.CreateRoute(ctx_, {NewID(), t.ID, t.Slug + ".example.test", "hosted_internal",
                                      "127.0.0.1:9000", "active", NowMillis(), NowMillis()});
    // ASSERT needs a function returning void, and its failure ends only Route: the caller carries
    // on, with the test already marked as failed.
    ASSERT_TRUE(r) << r.error().Message();
  }
  db::Tenant Get(const db::Tenant& t) { return *Q().tenants.GetTenant(ctx_, t.ID); }
  // Only the "no rows" error counts as gone. A lookup that fails in another way returns false, so
  // a broken query cannot pass for a deletion.
  bool Gone(const db::Tenant& t) {
    auto got = Q().tenants.GetTenant(ctx_, t.ID);
    return !got && got.error().Is(ErrorKind::kNoRows);
  }
  size_t Routes(const db::Tenant& t) { return Q().routes.ListRoutesByTenant(ctx_, t.ID)->size(); }
  // The statement must take the id as $1 and yield a single row. On failure the result stays -1,
  // which satisfies neither a check for 0 nor one for more than 0.
  int64_t Count(const std::string& sql, const std::string& id) {
    auto rows = pool_->QueryContext(ctx_, sql, dbx::Args(id));
    EXPECT_TRUE(rows) << rows.error().Message();
    int64_t n = -1;
    if (rows && rows->Size() == 1) {
      EXPECT_TRUE(rows->At(0).Get(0, n));
    }
    return n;
  }
  std::vector<std::string> Decisions(const std::string& slug) {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // The closing quote is part of the match, so the lines of "feat-keep-1" would not include
      // those of "feat-keep-10".
      if (l.find("slug=\"" + slug + "\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  Fakes fakes_;
  std::shared_ptr<testing::FakePreviewTagLister> tags_;
  std::shared_ptr<testing::FakePreviewBranchLister> branches_;
  std::shared_ptr<Reconciler> r_;
  std::vector<std::string> lines_;
};

TEST_F(RetirementTest, AbsentPreviewIsDeroutedThenDropped) {
  auto gone = Preview("ret-gone");
  auto fresh = Preview("ret-fresh", kDay / 2);  // still within the grace

  auto [ids, st] = r_->ReconcilePreviewRetirements(ctx_);
  ASSERT_TRUE(st) << st.error().Message();
  // The set names the candidates that were judged, not just those retired: the keep cases below
  // expect a kept preview in it as well. A preview within its grace is not in it.
  EXPECT_EQ(ids, std::set<std::string>{gone.ID});
  EXPECT_EQ(fakes_.log->With("NodeRunner.Stop"),
            std::vector<std::string>{"NodeRunner.Stop ret-gone"});
  EXPECT_EQ(Routes(gone), 0u);
  EXPECT_EQ(Routes(fresh), 1u);
  // This stamp is what carries the preview from the first pass to the second. The row and the
  // database survive the first pass, and the drop is refused as long as the stamp is missing.
  EXPECT_TRUE(Get(gone).PreviewDeroutedAt.has_value());
  EXPECT_EQ(Get(gone).State, "active");  // the state is never changed here
  EXPECT_TRUE(fakes_.log->With("TenantDBManager.DropDatabase").empty());
  EXPECT_EQ(Decisions("ret-gone"),
            std::vector<std::string>{"preview_retirement slug=\"ret-gone\" decision=deroute "
                                     "reason=tag_and_branch_absent_grace_elapsed"});

  // The same reconciler runs again with nothing changed in between; the deroute stamp now leads to
  // the drop.
  std::tie(ids, st) = r_->ReconcilePreviewRetirements(ctx_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(Gone(gone));
  EXPECT_FALSE(Gone(fresh));
  // The log runs on over both passes, so an exact list also shows that each step happened once.
  // The backup runner is given the tenant's ID, the other steps its slug.
  EXPECT_EQ(fakes_.log->With("TenantDBManager.DropDatabase"),
            std::vector<std::string>{"TenantDBManager.DropDatabase ret-gone"});
  EXPECT_EQ(fakes_.log->With("OpenAIIssuer.RevokeCredential").size(), 1u);
  EXPECT_EQ(fakes_.log->With("purge"), std::vector<std::string>{"purge ret-gone"});
  EXPECT_EQ(fakes_.log->With("BackupRunner.ForgetTenant"),
            std::vector<std::string>{"BackupRunner.ForgetTenant " + gone.ID});
  EXPECT_THAT(lines_.back(), HasSubstr("decision=drop "
                                       "reason=tag_and_branch_absent_grace_elapsed_after_deroute"));
}

// What keeps a candidate, and how the decision is logged.
TEST_F(RetirementTest, SignsOfLifeAndUnconfirmedAbsenceKeepThePreview) {
  // In tags and branches, SLUG and NUM stand for values known only once the case runs. The reason
  // is everything after "reason=" in the log line, including a quoted error if there is one.
  struct Case {
    std::string name;
    std::vector<std::string> tags;
    std::vector<std::string> branches;
    std::string tag_error, branch_error;
    bool listers = true;
    std::string reason;  // of the decision "keep"
    bool cleared;        // stamps cleared
    std::string error;   // the operation's error, empty for none
  };
  // Two outcomes are told apart. Where absence could not be confirmed, the preview is kept and its
  // stamps stay, so a later pass can still retire it. Where a tag or branch was found, the stamps
  // are cleared and the grace would have to start over. Only a failed listing is also returned as
  // an error.
  const std::vector<Case> cases = {
      {"no listers", {}, {}, "", "", false, "external_confirmation_not_configured", false, ""},
      {"tag listing fails",
       {},
       {},
       "registry \"down\"",
       "",
       true,
       "registry_list_error error=\"registry \\\"down\\\"\"",
       false,
       "confirm preview registry tags: registry \"down\""},
      {"empty registry", {}, {}, "", "", true, "empty_registry_listing", false, ""},
      {"tag back", {"preview-", "preview-SLUG"}, {}, "", "", true, "tag_reappeared", true, ""},
      {"branch lives on",
       {"preview-other"},
       {"main", "Feat/Keep/NUM"},
       "",
       "",
       true,
       "tag_missing_branch_alive",
       true,
       ""},
      {"branch listing fails",
       {"preview-other"},
       {},
       "",
       "forge down",
       true,
       "branch_list_error error=\"forge down\"",
       false,
       "confirm forgejo branches: forge down"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire(c.listers);
    // The branch differs from its slug, which the forge listing must map.
    std::string num = std::to_string(n++);
    std::string slug = "feat-keep-" + num;
    // In the fifth case, for example, the branch is "Feat/Keep/4" and the slug "feat-keep-4", so
    // comparing them as plain strings would miss the living branch.
    auto t = Preview(slug, 2 * kDay, "Feat/Keep/" + num);
    // With the deroute already stamped, the next step would be the drop. A wrong decision would
    // therefore delete the row, which the checks after the passes would notice.
    Exec("UPDATE tenant SET preview_derouted_at = 1 WHERE id = $1", dbx::Args(t.ID));
    auto replace = [&](std::vector<std::string> v) {
      for (auto& s : v) {
        // Only the first placeholder in an entry is replaced; 4 and 3 are the lengths of "SLUG"
        // and "NUM".
        if (auto p = s.find("SLUG"); p != std::string::npos) s.replace(p, 4, slug);
        if (auto p = s.find("NUM"); p != std::string::npos) s.replace(p, 3, num);
      }
      return v;
    };
    tags_->tags = replace(c.tags);
    branches_->branches = replace(c.branches);
    if (!c.tag_error.empty()) tags_->fail.emplace("PreviewTagLister.ListTags", Error(c.tag_error));
    if (!c.branch_error.empty()) {
      branches_->fail.emplace("PreviewBranchLister.ListBranches", Error(c.branch_error));
    }
    for (int pass = 0; pass < 2; ++pass) {
      auto [ids, st] = r_->ReconcilePreviewRetirements(ctx_);
      // A preview whose stamps were cleared is no candidate any more.
      EXPECT_EQ(ids.contains(t.ID), pass == 0 || !c.cleared);
      EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    }
    EXPECT_FALSE(Gone(t));
    EXPECT_EQ(Routes(t), 1u);
    EXPECT_TRUE(fakes_.log->With("NodeRunner.Stop").empty());
    EXPECT_EQ(Get(t).PreviewAbsentSince.has_value(), !c.cleared);
    EXPECT_EQ(Get(t).PreviewDeroutedAt.has_value(), !c.cleared);
    std::string line =
        fmt::format("preview_retirement slug=\"{}\" decision=keep reason={}", slug, c.reason);
    // A steady keep is printed once for two passes; a sign of life is
    // acted on once and the preview is no longer a candidate.
    EXPECT_EQ(Decisions(slug), std::vector<std::string>{line});
    // Registry and forge are asked at most once per pass, and the forge only
    // when the registry did not settle every candidate.
    EXPECT_LE(fakes_.log->With("PreviewTagLister").size(), 2u);
    EXPECT_LE(fakes_.log->With("PreviewBranchLister").size(), c.name == "tag back" ? 0u : 2u);
    // The tenant itself stays in the shared database, so it is taken out of the candidates here.
    // Left in, it would have no tag in the "tag back" case, the pass would go on to ask the forge,
    // and the expected count of 0 would be wrong.
    Exec("DELETE FROM tenant_route WHERE tenant_id = $1", dbx::Args(t.ID));
    Exec("UPDATE tenant SET preview_absent_since = NULL WHERE id = $1", dbx::Args(t.ID));
  }
}

TEST_F(RetirementTest, DropRefusedBeforeDeroute) {
  auto t = Preview("ret-early");
  auto st = r_->DropPreviewDatabaseAndRows(ctx_, t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "refusing to drop preview before a completed deroute pass");
  EXPECT_FALSE(Gone(t));
  // The refusal must come before any side effect: the fakes have recorded nothing at all.
  EXPECT_TRUE(fakes_.log->Calls().empty());
}

// A preview with backups, drills and copies goes whole; its copies are
// archived with it and later torn down themselves.
TEST_F(RetirementTest, CascadeRemovesEveryRowAndArchivesTheCopies) {
  auto t = Preview("ret-whole");
  fakes_.node->endpoints[t.ID] = "127.0.0.1:9801";
  fakes_.node->observations[t.ID] = {NewID(), "sha256:d", "c", "vyr-tenant-ret-whole",
                                     "127.0.0.1:9801"};
  // The provisioning pass is run for real on the fakes, so that the cascade meets rows made by the
  // code itself and not only hand-written ones.
  Exec("UPDATE tenant SET state = 'provisioning' WHERE id = $1", dbx::Args(t.ID));
  auto pass = r_->provisioner().ProvisioningPass(ctx_, Get(t));
  ASSERT_TRUE(pass);
  ASSERT_TRUE(r_->provisioner().RunTenantPlan(ctx_, *pass));
  auto copy = MakeCopy(t, "ret-whole-copy", "view");
  auto backup = Q().backups.ListBackupsByTenant(ctx_, {t.ID, 10, 0});
  // The drill below refers to a backup, and front() on an empty list would be undefined.
  ASSERT_TRUE(backup && !backup->empty());
  ASSERT_TRUE(Q().drills.CreateRestoreDrill(
      ctx_, {NewID(), t.ID, backup->front().ID, NewID(), NowMillis(), std::nullopt, "ok",
             std::nullopt, std::nullopt, std::nullopt, std::nullopt, NowMillis(), "manual"}));
  Exec(
      "INSERT INTO tenant_mail (id, tenant_id, address, status, created_at, updated_at) "
      "VALUES ($1, $2, 'x@mail.test', 'active', 1, 1)",
      dbx::Args(NewID(), t.ID));
  // Checks that there are revisions to remove, as the cascade would otherwise prove little. A
  // revision knows its tenant only through its workload, hence the join.
  ASSERT_GT(Count("SELECT count(*) FROM workload_revision r JOIN managed_workload w ON "
                  "w.id = r.workload_id WHERE w.tenant_id = $1",
                  t.ID),
            0);

  ASSERT_TRUE(r_->DeleteTenantCascade(ctx_, t.ID));
  EXPECT_TRUE(Gone(t));
  // snapshot_instance is searched by source: the link between copy and preview must go, though the
  // copy's own tenant row remains. The statement is printed on failure to name the table.
  for (const char* sql : {
           "SELECT count(*) FROM backup WHERE tenant_id = $1",
           "SELECT count(*) FROM restore_drill WHERE tenant_id = $1",
           "SELECT count(*) FROM snapshot_instance WHERE source_tenant_id = $1",
           "SELECT count(*) FROM tenant_route WHERE tenant_id = $1",
           "SELECT count(*) FROM tenant_storage WHERE tenant_id = $1",
           "SELECT count(*) FROM tenant_deployment WHERE tenant_id = $1",
           "SELECT count(*) FROM tenant_mail WHERE tenant_id = $1",
           "SELECT count(*) FROM managed_workload WHERE tenant_id = $1",
       }) {
    EXPECT_EQ(Count(sql, t.ID), 0) << sql;
  }
  EXPECT_EQ(Get(copy).State, "archived");

  // The archived copy, without its instance, is torn down in two passes.
  ASSERT_TRUE(r_->ReconcileEphemeral(ctx_, {}));
  EXPECT_TRUE(Get(copy).PreviewDeroutedAt.has_value());
  ASSERT_TRUE(r_->ReconcileEphemeral(ctx_, {}));
  EXPECT_TRUE(Gone(copy));
}

TEST_F(RetirementTest, FailingStatementLeavesEveryRow) {
  auto t = Preview("ret-stuck");
  ASSERT_TRUE(r_->rules().EnsureDeployment(ctx_, t));
  std::string workload = NewID();
  Exec(
      "INSERT INTO managed_workload (id, tenant_id, workload_key, kind, desired_image, "
      "desired_state, created_at, updated_at) "
      "VALUES ($1, $2, 'ret-stuck', 'preview', 'img', 'running', 1, 1)",
      dbx::Args(workload, t.ID));
  // A service route on the tenant's workload is not the tenant's to delete.
  Exec(
      "INSERT INTO service_route (id, workload_id, host, target, proxy_policy, status, "
      "created_at, updated_at) VALUES ($1, $2, 'svc.example.test', 'x:1', 'plain', 'active', 1, 1)",
      dbx::Args(NewID(), workload));
  auto st = r_->DeleteTenantCascade(ctx_, t.ID);
  ASSERT_FALSE(st);
  EXPECT_FALSE(Gone(t));
  // The route and the deployment are checked besides the tenant, because a cascade that kept the
  // deletions made before the failing statement would leave a half-deleted tenant.
  EXPECT_EQ(Routes(t), 1u);
  EXPECT_TRUE(Q().deployments.GetDeploymentByTenant(ctx_, t.ID));
}

TEST_F(RetirementTest, ArchivedEphemeralTenantsAreTornDownOnce) {
  // Four tenants, of which only the copy may go: this one is archived but not ephemeral, the
  // candidate is archived and ephemeral but named in the set handed to the pass, and the source is
  // still active.
  auto durable = MakeTenant("eph-durable", [](db::CreateTenantParams& p) { p.State = "archived"; });
  Route(durable);
  auto candidate = Preview("eph-cand");
  Exec("UPDATE tenant SET state = 'archived' WHERE id = $1", dbx::Args(candidate.ID));
  auto source = MakeTenant("eph-src", [](db::CreateTenantParams& p) { p.State = "active"; });
  auto copy = MakeCopy(source, "eph-copy", "view");
  Route(copy);
  // One millisecond after the epoch, so long expired; ExpireSnapshots then archives the copy.
  Exec("UPDATE snapshot_instance SET expires_at = 1 WHERE tenant_id = $1", dbx::Args(copy.ID));
  ASSERT_TRUE(r_->copies().ExpireSnapshots(ctx_));

  // The IDs passed in are left alone by the teardown, even if archived and ephemeral. They have
  // the form of the set ReconcilePreviewRetirements returns.
  ASSERT_TRUE(r_->ReconcileEphemeral(ctx_, {candidate.ID}));
  EXPECT_EQ(fakes_.log->With("NodeRunner.Stop"),
            std::vector<std::string>{"NodeRunner.Stop eph-copy"});
  EXPECT_EQ(Routes(copy), 0u);
  EXPECT_EQ(Routes(candidate), 1u);
  EXPECT_EQ(Routes(durable), 1u);

  ASSERT_TRUE(r_->ReconcileEphemeral(ctx_, {candidate.ID}));
  EXPECT_TRUE(Gone(copy));
  EXPECT_EQ(fakes_.log->With("purge"), std::vector<std::string>{"purge eph-copy"});
  EXPECT_FALSE(Gone(durable));
  EXPECT_FALSE(Gone(candidate));
  EXPECT_FALSE(Gone(source));
}

// The teardown reads archived ephemeral tenants only, and each pass goes on
// after the last one the pass before read: neither archived tenants that are
// not its own nor teardowns that keep failing hold an older one back.
TEST_F(RetirementTest, TeardownIsNotHeldBackByNewerArchivedRealTenants) {
  auto preview = Preview("eph-behind");
  Exec("UPDATE tenant SET state = 'archived' WHERE id = $1", dbx::Args(preview.ID));
  // These are newer than the preview and as many as one pass takes on in the next test, so they
  // would crowd it out if they were read at all.
  for (int i = 0; i < 100; ++i) {
    MakeTenant(fmt::format("eph-real-{:03}", i),
               [](db::CreateTenantParams& p) { p.State = "archived"; });
  }

  ASSERT_TRUE(r_->ReconcileEphemeral(ctx_, {}));
  EXPECT_EQ(fakes_.log->With("NodeRunner.Stop"),
            std::vector<std::string>{"NodeRunner.Stop eph-behind"});
  EXPECT_EQ(Routes(preview), 0u);
  ASSERT_TRUE(r_->ReconcileEphemeral(ctx_, {}));
  EXPECT_TRUE(Gone(preview));
}

// Three passes are traced here: the first takes the 100 stuck tenants, the second goes on after
// them and reaches only eph-torn, and the third starts again from the beginning.
TEST_F(RetirementTest, TeardownGoesOnPastTeardownsThatKeepFailing) {
  // Made first, the oldest, and read after the others by slug.
  auto torn = Preview("eph-torn");
  Exec("UPDATE tenant SET state = 'archived', preview_derouted_at = 1 WHERE id = $1",
       dbx::Args(torn.ID));
  std::vector<db::Tenant> stuck;
  for (int i = 0; i < 100; ++i) {
    // The zero padding keeps the order by slug equal to the order of the numbers, and "eph-stuck-"
    // sorts before "eph-torn".
    stuck.push_back(Preview(fmt::format("eph-stuck-{:03}", i)));
    Exec("UPDATE tenant SET state = 'archived' WHERE id = $1", dbx::Args(stuck.back().ID));
  }
  // Their units cannot be stopped, so none of them is ever derouted; the
  // drop of one derouted already stops nothing.
  fakes_.node->fail.emplace("NodeRunner.Stop", Error("unit will not stop"));

  auto st = r_->ReconcileEphemeral(ctx_, {});
  ASSERT_FALSE(st);
  // The first tenant's failure is reported, yet it does not end the pass: the count of stops below
  // includes the other 99.
  EXPECT_THAT(st.error().Message(), HasSubstr("tenant eph-stuck-000"));
  EXPECT_FALSE(Gone(torn));
  // Succeeds although Stop still fails, because no stuck tenant is tried in this pass.
  EXPECT_TRUE(r_->ReconcileEphemeral(ctx_, {}));
  EXPECT_TRUE(Gone(torn));
  EXPECT_EQ(fakes_.log->With("TenantDBManager.DropDatabase"),
            std::vector<std::string>{"TenantDBManager.DropDatabase eph-torn"});

  // Past the end, the next pass tries the stuck ones again.
  EXPECT_FALSE(r_->ReconcileEphemeral(ctx_, {}));
  EXPECT_EQ(fakes_.log->With("NodeRunner.Stop eph-stuck-000").size(), 2u);
  // 100 stops in the first pass, none in the second and 100 in the third.
  EXPECT_EQ(fakes_.log->With("NodeRunner.Stop").size(), 200u);
  for (const auto& t : stuck) EXPECT_EQ(Routes(t), 1u) << t.Slug;
}

TEST_F(RetirementTest, CopyFromRestoreToTeardown) {
  auto source = MakeTenant("life-src", [](db::CreateTenantParams& p) { p.State = "active"; });
  auto copy = MakeCopy(source, "life-copy", "view");
  fakes_.node->endpoints[copy.ID] = "127.0.0.1:9811";
  fakes_.node->observations[copy.ID] = {NewID(), "sha256:d", "c", "vyr-tenant-life-copy",
                                        "127.0.0.1:9811"};
  fakes_.snapshots->archives["abcdef01"] = "rows of life-src";
  auto pass = r_->provisioner().ProvisioningPass(ctx_, copy);
  ASSERT_TRUE(pass);
  ASSERT_TRUE(r_->provisioner().RunTenantPlan(ctx_, *pass));
  Route(copy);
  EXPECT_EQ(fakes_.backups->received["127.0.0.1:9811"],
            std::vector<std::string>{"rows of life-src"});
  EXPECT_EQ(fakes_.log->With("BackupRunner.ReplayErasures"),
            std::vector<std::string>{"BackupRunner.ReplayErasures " + copy.ID});
  EXPECT_TRUE(Q().snapshots.GetSnapshotInstance(ctx_, copy.ID)->RestoredAt.has_value());
  EXPECT_EQ(Get(copy).State, "active");
  // Other tests' archived tenants share this database.

  Exec("UPDATE snapshot_instance SET expires_at = 1 WHERE tenant_id = $1", dbx::Args(copy.ID));
  ASSERT_TRUE(r_->copies().ExpireSnapshots(ctx_));
  EXPECT_EQ(Get(copy).State, "archived");
  ASSERT_TRUE(r_->ReconcileEphemeral(ctx_, {}));
  // The prefix narrows the log to this test's tenants. It would match life-src too, so the list
  // also shows that the source was not stopped.
  EXPECT_EQ(fakes_.log->With("NodeRunner.Stop life-"),
            std::vector<std::string>{"NodeRunner.Stop life-copy"});
  EXPECT_EQ(Routes(copy), 0u);
  ASSERT_TRUE(r_->ReconcileEphemeral(ctx_, {}));
  EXPECT_TRUE(Gone(copy));
  EXPECT_EQ(fakes_.log->With("TenantDBManager.DropDatabase life-"),
            std::vector<std::string>{"TenantDBManager.DropDatabase life-copy"});
  EXPECT_EQ(fakes_.log->With("purge life-"), std::vector<std::string>{"purge life-copy"});
  EXPECT_FALSE(Gone(source));
}

}  // namespace
}  // namespace steerd::reconcile
