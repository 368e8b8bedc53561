// The tenant plan per kind of run, on real rows with recording fakes, and
// what a failing step does to the tenant.

#include "reconcile/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "reconcile/reconciler.h"
#include "support/reconcile/fakes.h"
#include "support/reconcile/rows.h"
#include "tenant/work_lock.h"

namespace steerd::reconcile {
namespace {

using testing::DatabaseSuite;
using ::testing::ElementsAreArray;
using testing::Fakes;
using ::testing::HasSubstr;

using Names = std::vector<std::string_view>;

// Joins runs of step names into one list.
Names Steps(std::initializer_list<Names> runs) {
  // Keeps order and duplicates. The names are views, so they must point at text that outlives the
  // list, as the string literals used here do.
  Names out;
  for (const Names& run : runs) out.insert(out.end(), run.begin(), run.end());
  return out;
}

// Runs of steps that most kinds of run share.
const Names kStart = {"require tenant database manager"};
const Names kStartWorkload = {"build workload spec", "start tenant", "wait ready"};
// A promote cannot use this run whole: it hands over the archive and settles the trial between
// recording the revision and ensuring the route, so its case spells the steps out.
const Names kServe = {"resolve candidate endpoint", "observe candidate",
                      "record candidate revision", "ensure route"};
// A rollout run takes only "record deployment running" from these, because it leaves the tenant's
// state as it is.
const Names kFinish = {"record schema status", "record deployment running", "transition to active",
                       "set tenant active"};
// A trial reset has "clear trial storage" between these two, so that case lists them singly.
const Names kPrepare = {"ensure database", "ensure storage"};

// Runs the tenant plan on real rows and checks the steps taken, the calls made on the fakes and
// the rows left behind. A test makes a tenant, may call Serve to give it an endpoint, then goes
// through RunProvisioning, which builds a pass and runs its plan. The fakes write their calls to
// one shared log, so order across collaborators can be compared, and they fail on request by
// operation name. The reconciler holds the fakes that were in fakes_ when SetUp ran, so a test
// that swaps them must call SetUp again.
class PlanTest : public DatabaseSuite {
 protected:
  // Tests that loop over failures call this again in mid-test to get a reconciler wired to new
  // fakes, so it must stay repeatable.
  void SetUp() override {
    DatabaseSuite::SetUp();
    if (HasFatalFailure()) return;
    Config cfg;
    cfg.BaseHost = "example.test";
    cfg.DefaultImage = "reg/vyrd:7";
    cfg.TenantStorageRoot = "/srv/t";
    // Captures the fixture, so lines keep gathering in lines_ across repeated set-ups unless a
    // test clears them.
    cfg.Logger = [this](std::string_view l) { lines_.emplace_back(l); };
    r_ = Reconciler::New(pool_, Q(), fakes_.node, fakes_.routes, fakes_.mail, cfg);
    // The flag goes in by address, so a test can set it after the wiring is done and still make
    // the storage purge fail.
    fakes_.Equip(*r_, &purge_fails_);
    r_->WithEdge(fakes_.edge);
  }

  // The generation the runtime reports for a tenant once it is started.
  void Serve(const db::Tenant& t, int port) {
    // Both maps are keyed by tenant id. A test that leaves this call out gets a unit that starts
    // but reports no endpoint. Each call makes a new revision id, as a new generation would have.
    std::string ep = fmt::format("127.0.0.1:{}", port);
    fakes_.node->endpoints[t.ID] = ep;
    fakes_.node->observations[t.ID] = {NewID(), "sha256:d" + t.Slug, "c-" + t.Slug,
                                       "vyr-tenant-" + t.Slug, ep};
  }

  // A live tenant, back in "provisioning", whose import trial asks to be
  // promoted into it.
  std::pair<db::Tenant, db::Tenant> Promote(const std::string& slug) {
    // The deployment row is made up front, so that a test can pin an image on it, and a failure
    // can be recorded on it, before the plan has reached "ensure deployment". The pair is source
    // first, trial second.
    auto source = MakeTenant(slug);
    EXPECT_TRUE(r_->rules().EnsureDeployment(ctx_, source));
    auto trial = MakeCopy(source, slug + "-trial", "import");
    Exec("UPDATE tenant SET state = 'active' WHERE id = $1", dbx::Args(trial.ID));
    auto req = Q().snapshots.RequestSnapshotPromote(ctx_, {trial.ID, NowMillis()});
    EXPECT_TRUE(req) << req.error().Message();
    return {source, trial};
  }

  // Two kinds of failure are kept apart. A pass that cannot be built fails the result itself. A
  // plan that fails does so only when no status is asked for; with one, the result holds the steps
  // that ran and the failure goes to the status. Tests that expect a failure therefore check both.
  Result<Names> RunProvisioning(const db::Tenant& t, Status* out = nullptr) {
    auto pass = r_->provisioner().ProvisioningPass(ctx_, t);
    if (!pass) return Fail(pass.error());
    Status st = r_->provisioner().RunTenantPlan(ctx_, *pass);
    if (out) *out = st;
    if (!st && !out) return Fail(st.error());
    return pass->ran;
  }

  // A missing row fails the test but yields an empty deployment, so the remaining checks still
  // run.
  db::TenantDeployment Deployment(const db::Tenant& t) {
    auto d = Q().deployments.GetDeploymentByTenant(ctx_, t.ID);
    EXPECT_TRUE(d) << d.error().Message();
    return d ? *d : db::TenantDeployment{};
  }
  // Reads the row anew, since the tenant value a test holds keeps the state it was read with. The
  // tenant must exist: the result is not checked.
  std::string State(const db::Tenant& t) { return Q().tenants.GetTenant(ctx_, t.ID)->State; }

  Fakes fakes_;
  std::shared_ptr<Reconciler> r_;
  std::vector<std::string> lines_;
  bool purge_fails_ = false;
};

TEST_F(PlanTest, StepsOfEachKindOfRun) {
  // The tenant is made by a function, so its rows come into being only when its case runs.
  struct Case {
    std::string name;
    std::function<db::Tenant()> make;
    Names want;
  };
  std::vector<Case> cases = {
      {"new hosted tenant", [&] { return MakeTenant("p-new"); },
       Steps({kStart,
              kPrepare,
              {"ensure deployment"},
              kStartWorkload,
              kServe,
              {"ensure mail"},
              kFinish})},
      {"seed on boot",
       [&] { return MakeTenant("p-seed", [](db::CreateTenantParams& p) { p.SeedOnBoot = 1; }); },
       Steps({kStart,
              {"check the workload can be seeded"},
              kPrepare,
              {"ensure deployment"},
              kStartWorkload,
              {"seed"},
              kServe,
              {"ensure mail"},
              kFinish})},
      {"reseed",
       [&] {
         // Read again after the update, because the value MakeTenant returned does not carry the
         // request.
         auto t = MakeTenant("p-reseed");
         Exec("UPDATE tenant SET reseed_requested_at = 5 WHERE id = $1", dbx::Args(t.ID));
         return *Q().tenants.GetTenant(ctx_, t.ID);
       },
       Steps({kStart,
              {"check the workload can be seeded", "pre-import backup"},
              kPrepare,
              {"ensure deployment"},
              kStartWorkload,
              {"seed", "consume reseed request"},
              kServe,
              {"ensure mail"},
              kFinish})},
      {"ephemeral preview push",
       [&] {
         // The preview is seeded like a hosted tenant that seeds on boot, but its steps have no
         // "ensure mail".
         return MakeTenant("p-eph", [](db::CreateTenantParams& p) {
           p.Kind = "preview";
           p.Ephemeral = 1;
           p.SeedOnBoot = 1;
         });
       },
       Steps({kStart,
              {"check the workload can be seeded"},
              kPrepare,
              {"ensure deployment"},
              kStartWorkload,
              {"seed"},
              kServe,
              kFinish})},
      {"new snapshot copy", [&] { return MakeCopy(MakeTenant("p-src1"), "p-copy", "view"); },
       Steps({kStart,
              kPrepare,
              {"restore snapshot", "ensure deployment"},
              kStartWorkload,
              kServe,
              {"wait for the edge to serve the copy"},
              kFinish,
              {"hand the archive to the copy"}})},
      {"trial reset", [&] { return MakeCopy(MakeTenant("p-src2"), "p-trial", "import", "", true); },
       Steps({kStart,
              {"ensure database", "clear trial storage", "ensure storage", "restore snapshot",
               "ensure deployment"},
              kStartWorkload,
              {"consume reseed request"},
              kServe,
              {"wait for the edge to serve the copy"},
              kFinish,
              {"hand the archive to the copy"}})},
      {"promote", [&] { return Promote("p-live").first; },
       Steps({kStart,
              {"check the tenant may be overwritten", "pre-import backup",
               "keep the tenant's own import record", "archive the trial that is being promoted"},
              kPrepare,
              {"load the promoted trial into the tenant", "ensure deployment"},
              kStartWorkload,
              {"resolve candidate endpoint", "observe candidate", "record candidate revision",
               "hand the promoted trial's archive to the tenant",
               "put the tenant's own import record back", "consume promote request",
               "retire the promoted trial", "ensure route"},
              {"ensure mail"},
              kFinish})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.log->Clear();
    auto t = c.make();
    Serve(t, 9100);
    auto ran = RunProvisioning(t);
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_THAT(*ran, ElementsAreArray(c.want));
    EXPECT_EQ(State(t), "active");
    auto dep = Deployment(t);
    EXPECT_EQ(dep.ActualState, "running");
    EXPECT_EQ(dep.LastError, std::nullopt);
    auto storage = Q().storage.GetStorageByTenant(ctx_, t.ID);
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->SchemaStatus, "ready");
    // One instant for the schema status, the deployment and the state.
    EXPECT_EQ(storage->UpdatedAt, dep.UpdatedAt);
    EXPECT_EQ(Q().tenants.GetTenant(ctx_, t.ID)->UpdatedAt, dep.UpdatedAt);
    // The revision is found under the id the fake runtime reported and is "ready", not "active":
    // the plan records a generation, and activating it is none of the steps listed above.
    auto rev = Q().workloads.GetWorkloadRevision(ctx_, fakes_.node->observations[t.ID].RevisionID);
    ASSERT_TRUE(rev) << rev.error().Message();
    EXPECT_EQ(rev->State, "ready");
    EXPECT_EQ(rev->Endpoint, "127.0.0.1:9100");
    ASSERT_FALSE(fakes_.routes->routes.empty());
    EXPECT_EQ(fakes_.routes->routes.back(),
              (RouteSpec{t.ID, t.Slug + ".example.test", "hosted_internal", "127.0.0.1:9100"}));
  }
}

TEST_F(PlanTest, RunsRecordWhatTheyDid) {
  // A new tenant: storage and deployment rows from the configuration.
  auto t = MakeTenant("rows");
  // Serve was not called, so this run covers the path of a unit without an endpoint.
  auto ran = RunProvisioning(t);
  ASSERT_TRUE(ran) << ran.error().Message();
  auto storage = Q().storage.GetStorageByTenant(ctx_, t.ID);
  ASSERT_TRUE(storage);
  // The storage root from the configuration, then the slug, then "blobs".
  EXPECT_EQ(storage->BlobRef, "/srv/t/rows/blobs");
  EXPECT_EQ(storage->DbName, "t_rows");
  EXPECT_EQ(storage->AppDsn, testing::FakeTenantDBManager::For("rows").AppDSN);
  EXPECT_EQ(storage->BackupPolicy, "daily");
  auto dep = Deployment(t);
  EXPECT_EQ(dep.DesiredImage, "reg/vyrd:7");
  EXPECT_EQ(dep.ActualImage, "reg/vyrd:7");
  EXPECT_EQ(dep.ReleaseChannel, "stable");
  EXPECT_EQ(dep.RolloutRing, "prod");
  // Without an endpoint the route takes the default upstream and no
  // revision is recorded.
  EXPECT_EQ(fakes_.routes->routes.back().UpstreamTarget, "vyr-tenant-rows:8080");
  EXPECT_TRUE(fakes_.log->With("NodeRunner.Observation").empty());
  EXPECT_EQ(fakes_.log->With("MailEnsurer.EnsureAddress"),
            std::vector<std::string>{"MailEnsurer.EnsureAddress rows"});

  // Reseed: database reset with its reason, request consumed, seeded.
  Exec("UPDATE tenant SET state = 'provisioning', reseed_requested_at = 9 WHERE id = $1",
       dbx::Args(t.ID));
  // The log also holds the first run; cleared, the counts below speak of the reseed alone.
  fakes_.log->Clear();
  ran = RunProvisioning(*Q().tenants.GetTenant(ctx_, t.ID));
  ASSERT_TRUE(ran);
  EXPECT_EQ(Q().tenants.GetTenant(ctx_, t.ID)->ReseedRequestedAt, std::nullopt);
  EXPECT_EQ(fakes_.log->With("TenantDBManager.ResetDatabase").size(), 1u);
  EXPECT_EQ(fakes_.log->With("NodeRunner.Seed").size(), 1u);
  EXPECT_EQ(fakes_.log->With("BackupRunner.PreImportBackup").size(), 1u);
  EXPECT_THAT(lines_.back(),
              HasSubstr("tenant rows (" + t.ID + "): resetting database, reason=reseed_requested"));
  // The storage row is kept as it was.
  EXPECT_EQ(Q().storage.GetStorageByTenant(ctx_, t.ID)->ID, storage->ID);

  // A pin wins over the default image; a blank pin does not.
  ASSERT_TRUE(Q().deployments.SetDeploymentImagePin(ctx_, {t.ID, "  ", NowMillis()}));
  // The pin is trimmed before it is judged, so two blanks count as no pin and the configured
  // default image is used.
  EXPECT_EQ(r_->rules().TargetImage(t, Deployment(t)), "reg/vyrd:7");
  ASSERT_TRUE(Q().deployments.SetDeploymentImagePin(ctx_, {t.ID, " reg/vyrd:6 ", NowMillis()}));
  EXPECT_EQ(r_->rules().TargetImage(t, Deployment(t)), "reg/vyrd:6");
  // Changed in memory only. TargetImage decides from the tenant and deployment it is given, so no
  // preview row is needed.
  db::Tenant preview = t;
  preview.Kind = "preview";
  db::TenantDeployment unpinned = Deployment(t);
  unpinned.ImagePin.reset();
  unpinned.DesiredImage = "reg/vyrd:pr-3";
  // Without a pin the kind of tenant decides: a preview keeps the image its own deployment asks
  // for, pr-3, while the hosted tenant on the next line ignores that and takes the default, 7.
  EXPECT_EQ(r_->rules().TargetImage(preview, unpinned), "reg/vyrd:pr-3");
  EXPECT_EQ(r_->rules().TargetImage(t, unpinned), "reg/vyrd:7");
}

// A reseed cut short before its data is replaced (a step fails, or the
// daemon is killed and the step never ends) keeps the request: the next run
// backs up, resets and seeds again rather than going live on the old data or
// on an empty database. The request goes once the seed has run.
TEST_F(PlanTest, AReseedCutShortIsRedoneFromTheStart) {
  struct Case {
    std::string kind;  // "reseed" or "trial"
    std::string fail;
  };
  // The failures lie before, at and after the database reset, up to the seed or the restore, which
  // are the last points at which the request must still be there.
  const std::vector<Case> cases = {
      {"reseed", "BackupRunner.PreImportBackup"},
      {"reseed", "TenantDBManager.ResetDatabase"},
      {"reseed", "NodeRunner.StartTenant"},
      {"reseed", "NodeRunner.WaitReady"},
      {"reseed", "NodeRunner.Seed"},
      {"trial", "SnapshotRestorer.RestoreSnapshot"},
      {"trial", "NodeRunner.WaitReady"},
  };
  // Rows pile up over the loop, so the number keeps slugs apart; it is raised before the port is
  // formed, which gives again0 port 9701.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " / " + c.fail);
    std::string slug = fmt::format("again{}", n++);
    db::Tenant t = c.kind == "reseed"
                       ? MakeTenant(slug)
                       : MakeCopy(MakeTenant(slug + "-src"), slug, "import", "", true);
    ASSERT_TRUE(r_->rules().EnsureDeployment(ctx_, t));
    // A fixed value, so that the check after the failed run shows the request was kept unchanged
    // and not merely replaced by another. For a trial it overwrites the instant MakeCopy may have
    // set.
    Exec("UPDATE tenant SET reseed_requested_at = 5 WHERE id = $1", dbx::Args(t.ID));
    Serve(t, 9700 + n);
    // Every fake is told of the failure, but only the one that has an operation of that name acts
    // on it. This saves a lookup from operation to fake.
    for (auto* rec : std::initializer_list<testing::Recording*>{
             fakes_.node.get(), fakes_.dbmgr.get(), fakes_.backups.get(), fakes_.snapshots.get()}) {
      rec->fail.clear();
      rec->fail.emplace(c.fail, Error("killed"));
    }
    Status st;
    // True here only says that the pass could be built; the outcome of the plan is in st.
    ASSERT_TRUE(RunProvisioning(*Q().tenants.GetTenant(ctx_, t.ID), &st));
    ASSERT_FALSE(st);
    EXPECT_EQ(Q().tenants.GetTenant(ctx_, t.ID)->ReseedRequestedAt, 5)
        << "the request went with the run";

    // The next run, as a restarted daemon's pass finds the tenant.
    for (auto* rec : std::initializer_list<testing::Recording*>{
             fakes_.node.get(), fakes_.dbmgr.get(), fakes_.backups.get(), fakes_.snapshots.get()}) {
      rec->fail.clear();
    }
    // Puts the tenant back in line for provisioning, whatever state the failed run left it in.
    Exec("UPDATE tenant SET state = 'provisioning' WHERE id = $1", dbx::Args(t.ID));
    fakes_.log->Clear();
    auto ran = RunProvisioning(*Q().tenants.GetTenant(ctx_, t.ID));
    ASSERT_TRUE(ran) << ran.error().Message();
    // One reset again, even where the first run had already done one: the second run takes no
    // shortcut from work that was cut short.
    EXPECT_EQ(fakes_.log->With("TenantDBManager.ResetDatabase").size(), 1u);
    if (c.kind == "reseed") {
      EXPECT_EQ(fakes_.log->With("BackupRunner.PreImportBackup").size(), 1u);
      EXPECT_EQ(fakes_.log->With("NodeRunner.Seed").size(), 1u);
    } else {
      // A trial gets its data from the snapshot, so the restore takes the place that backup and
      // seed have in a reseed.
      EXPECT_EQ(fakes_.log->With("SnapshotRestorer.RestoreSnapshot").size(), 1u);
    }
    EXPECT_EQ(Q().tenants.GetTenant(ctx_, t.ID)->ReseedRequestedAt, std::nullopt);
    EXPECT_EQ(State(t), "active");
  }
}

TEST_F(PlanTest, SnapshotCopyIsRestoredPinnedAndHandedItsArchive) {
  auto source = MakeTenant("c-src", [](db::CreateTenantParams& p) { p.State = "active"; });
  auto copy = MakeCopy(source, "c-copy", "view");
  Serve(copy, 9200);
  // A real directory with a real file, since the test checks both what the backup service received
  // and that the directory is removed.
  std::string spool = ::testing::TempDir() + "/spool-c-copy";
  std::filesystem::create_directories(spool);
  std::ofstream(spool + "/backup.zip") << "rows of c-src";
  // The pin carries blanks on purpose; the deployment must end up with it trimmed. The other two
  // are the archive's path and the directory to clear.
  fakes_.snapshots->result = {" reg/vyrd:3 ", spool + "/backup.zip", spool};
  auto ran = RunProvisioning(copy);
  ASSERT_TRUE(ran) << ran.error().Message();
  // Keyed by the endpoint that was handed the archive. The content shows that the file was still
  // there at the hand-over, while the directory is gone by the end of the run.
  EXPECT_EQ(fakes_.backups->received["127.0.0.1:9200"], std::vector<std::string>{"rows of c-src"});
  EXPECT_EQ(Deployment(copy).ImagePin, "reg/vyrd:3");
  ASSERT_EQ(fakes_.snapshots->requests.size(), 1u);
  EXPECT_EQ(fakes_.snapshots->requests[0].SnapshotRef, "abcdef01");
  EXPECT_EQ(fakes_.snapshots->requests[0].AuthMode, "off");
  EXPECT_EQ(fakes_.log->With("BackupRunner.LoadArchive"),
            std::vector<std::string>{"BackupRunner.LoadArchive 127.0.0.1:9200"});
  EXPECT_EQ(fakes_.log->With("EdgeSyncer.AwaitRoute"),
            std::vector<std::string>{"EdgeSyncer.AwaitRoute c-copy.example.test"});
  EXPECT_FALSE(std::filesystem::exists(spool));
  EXPECT_TRUE(Q().snapshots.GetSnapshotInstance(ctx_, copy.ID)->RestoredAt.has_value());
  // No mail, no AI credential for a copy.
  EXPECT_TRUE(fakes_.log->With("MailEnsurer").empty());
  EXPECT_TRUE(fakes_.log->With("OpenAIIssuer").empty());

  // Restored once: a later run does not restore again.
  Exec("UPDATE tenant SET state = 'provisioning' WHERE id = $1", dbx::Args(copy.ID));
  // Empties the log, so that the checks below can show the absence of calls in the second run.
  fakes_.log->Clear();
  ran = RunProvisioning(*Q().tenants.GetTenant(ctx_, copy.ID));
  ASSERT_TRUE(ran);
  EXPECT_TRUE(fakes_.log->With("SnapshotRestorer").empty());
  EXPECT_TRUE(fakes_.log->With("BackupRunner.LoadArchive").empty());
}

TEST_F(PlanTest, FailedErasureReplayRetiresTheCopy) {
  auto source = MakeTenant("e-src", [](db::CreateTenantParams& p) { p.State = "active"; });
  auto copy = MakeCopy(source, "e-copy", "view");
  Serve(copy, 9300);
  // The archive itself is loaded without trouble; only the replay that follows fails.
  fakes_.backups->fail.emplace("BackupRunner.ReplayErasures", Error("ledger unreadable"));
  Status st;
  ASSERT_TRUE(RunProvisioning(copy, &st));
  ASSERT_FALSE(st);
  // The status names the step before the cause, while the snapshot row checked below holds the
  // cause alone.
  EXPECT_EQ(st.error().Message(),
            "hand the archive to the copy: replay erasures: ledger unreadable");
  // Unlike a hand-over that fails for lack of an endpoint, which leaves the copy "failed", a
  // failed replay takes the copy out of use.
  EXPECT_EQ(State(copy), "archived");
  EXPECT_EQ(Deployment(copy).ActualState, "error");
  EXPECT_EQ(Q().snapshots.GetSnapshotInstance(ctx_, copy.ID)->Error,
            "replay erasures: ledger unreadable");
}

TEST_F(PlanTest, PromoteMovesTheTrialIntoTheTenant) {
  auto [source, trial] = Promote("m-live");
  Serve(source, 9400);
  // A pin that differs from the trial's release: the run must replace 7 with 5, which a tenant
  // without a pin would not show.
  ASSERT_TRUE(Q().deployments.SetDeploymentImagePin(ctx_, {source.ID, "reg/vyrd:7", NowMillis()}));
  fakes_.snapshots->archives["a1b2c3d4"] = "rows the owner prepared in m-live-trial";
  fakes_.snapshots->result.ImagePin = " reg/vyrd:5 ";
  auto ran = RunProvisioning(source);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(State(source), "active");
  EXPECT_EQ(State(trial), "archived");
  EXPECT_EQ(Q().snapshots.GetSnapshotInstance(ctx_, trial.ID)->PromoteRequestedAt, std::nullopt);
  ASSERT_EQ(fakes_.snapshots->requests.size(), 1u);
  // The restore asks for the archive filled in above, and under the live tenant's slug, not the
  // trial's.
  EXPECT_EQ(fakes_.snapshots->requests[0].SnapshotRef, "a1b2c3d4");
  EXPECT_EQ(fakes_.snapshots->requests[0].Slug, "m-live");
  // The live tenant's daemon received the trial's data, and runs the
  // release the trial's archive was taken with.
  EXPECT_EQ(fakes_.backups->received,
            (std::map<std::string, std::vector<std::string>>{
                {"127.0.0.1:9400", {"rows the owner prepared in m-live-trial"}}}));
  EXPECT_EQ(Deployment(source).ImagePin, "reg/vyrd:5");
  // The unit was already started with the new image, so the pin has to be written before "start
  // tenant"; the load step just ahead of it does this.
  EXPECT_EQ(fakes_.node->started.back().DesiredImage, "reg/vyrd:5");
  EXPECT_FALSE(std::filesystem::exists(fakes_.snapshots->root + "/.snapshotm-live"));
  ASSERT_EQ(fakes_.dbmgr->restored.size(), 1u);
  EXPECT_EQ(fakes_.dbmgr->restored[0], fakes_.dbmgr->captured);
  // Checks and backups come before the database is reset; the import record
  // goes back over the handed-over data, not into the emptied database; the
  // live tenant is not a copy and replays no erasures.
  auto calls = fakes_.log->Calls();
  // A call that was not made gives the end, which lies after every call found. It fails a check
  // that the call came first but would pass one that it came later, so the import record's restore
  // is also counted above.
  auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call); };
  auto reset = at("TenantDBManager.ResetDatabase m-live");
  ASSERT_NE(reset, calls.end());
  EXPECT_LT(at("BackupRunner.PromoteArchive " + trial.ID), reset);
  auto handed = at("BackupRunner.LoadArchive 127.0.0.1:9400");
  ASSERT_NE(handed, calls.end());
  // The daemon itself takes in the archive, so it has to be ready before the hand-over.
  EXPECT_LT(at("NodeRunner.WaitReady m-live"), handed);
  EXPECT_LT(handed, at("TenantDBManager.RestoreImportRecord m-live"));
  EXPECT_TRUE(fakes_.log->With("BackupRunner.ReplayErasures").empty());
  EXPECT_EQ(Q().snapshots.GetSnapshotInstance(ctx_, trial.ID)->Error, std::nullopt);
}

// A promote that fails before the live database is reset gives the tenant
// back writable and retires the trial; one that fails after it fails the
// tenant and keeps trial and request for another attempt.
TEST_F(PlanTest, AbandonedPromotes) {
  struct Case {
    std::string name;
    // The special name matches no operation, so telling the fakes of it fails none of them; the
    // case works by leaving Serve out.
    std::string fail;  // operation of a fake to fail, or "no-endpoint"
    std::string want;
    bool before_reset;
  };
  const std::vector<Case> cases = {
      {"trial archive", "BackupRunner.PromoteArchive",
       "archive the trial that is being promoted: boom", true},
      {"restore", "SnapshotRestorer.RestoreSnapshot",
       "load the promoted trial into the tenant: boom", false},
      {"start", "NodeRunner.StartTenant", "start tenant: boom", false},
      {"no endpoint", "no-endpoint",
       "hand the promoted trial's archive to the tenant: the tenant is up but reports no "
       "endpoint to be given the trial's archive",
       false},
      {"hand-over", "BackupRunner.LoadArchive",
       "hand the promoted trial's archive to the tenant: boom", false},
      {"import record", "TenantDBManager.RestoreImportRecord",
       "put the tenant's own import record back: boom", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The swap has to come before SetUp, which hands the current fakes to the new reconciler. The
    // other way round, the plan would run against the old fakes while the test looked at the new
    // ones.
    fakes_ = Fakes{};
    SetUp();
    auto [source, trial] = Promote(fmt::format("ab{}", n++));
    // The number was raised when the slug was made, so tenant ab0 is served on port 9701.
    if (c.fail != "no-endpoint") Serve(source, 9700 + n);
    for (auto* rec : std::initializer_list<testing::Recording*>{
             fakes_.node.get(), fakes_.dbmgr.get(), fakes_.backups.get(), fakes_.snapshots.get()}) {
      rec->fail.emplace(c.fail, Error("boom"));
    }
    Status st;
    ASSERT_TRUE(RunProvisioning(source, &st));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(c.want));
    auto inst = Q().snapshots.GetSnapshotInstance(ctx_, trial.ID);
    ASSERT_TRUE(inst);
    // Before the reset the live data is untouched, so the tenant can simply be provisioned again
    // and the promote is dropped: the trial is archived and its request cleared. After the reset
    // the request and the trial must stay, as the trial holds the data that is still to be loaded.
    if (c.before_reset) {
      EXPECT_EQ(State(source), "provisioning");
      EXPECT_EQ(State(trial), "archived");
      EXPECT_EQ(inst->PromoteRequestedAt, std::nullopt);
      EXPECT_TRUE(fakes_.log->With("TenantDBManager.ResetDatabase").empty());
    } else {
      EXPECT_EQ(State(source), "failed");
      EXPECT_EQ(State(trial), "active");
      EXPECT_NE(inst->PromoteRequestedAt, std::nullopt);
    }
    // Starting the unit is a step shared with other kinds of run, and its failure is not checked
    // on the trial. For the others the step name is cut from the wanted text at the first ": ", so
    // "hand the promoted trial's archive to the tenant: boom" leaves "boom".
    if (c.fail != "NodeRunner.StartTenant") {
      // What the promote itself gave up on is shown on the trial.
      EXPECT_THAT(inst->Error.value_or(""),
                  ::testing::EndsWith(c.want.substr(c.want.find(": ") + 2)));
    }
    // The import record goes back after the hand-over, so its failure is the one case here in
    // which the daemon has already received the archive.
    EXPECT_EQ(fakes_.backups->received.empty(), c.fail != "TenantDBManager.RestoreImportRecord");
    // However the promote ended, the directory with the unpacked trial must not stay behind.
    EXPECT_FALSE(std::filesystem::exists(fakes_.snapshots->root + "/.snapshot" + source.Slug));
  }
}

TEST_F(PlanTest, CopyWithoutEndpointOrPin) {
  auto source = MakeTenant("w-src", [](db::CreateTenantParams& p) { p.State = "active"; });
  auto copy = MakeCopy(source, "w-copy", "view");
  // Serve is left out as well, so one run covers both the blank pin and the missing endpoint.
  fakes_.snapshots->result.ImagePin = "  ";
  Status st;
  ASSERT_TRUE(RunProvisioning(copy, &st));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "hand the archive to the copy: the copy is up but reports no endpoint to be given "
            "its archive");
  EXPECT_EQ(State(copy), "failed");
  EXPECT_EQ(Q().snapshots.GetSnapshotInstance(ctx_, copy.ID)->Error,
            "the copy is up but reports no endpoint to be given its archive");
  // A blank restored pin leaves the copy on its default image.
  EXPECT_EQ(Deployment(copy).ImagePin, std::nullopt);
  // The start came before the hand-over that failed, so the image it used can still be checked.
  EXPECT_EQ(fakes_.node->started.back().DesiredImage, "reg/vyrd:7");
  EXPECT_FALSE(std::filesystem::exists(fakes_.snapshots->root + "/.snapshotw-copy"));
}

TEST_F(PlanTest, RolloutRunLeavesTheStateAlone) {
  auto t = MakeTenant("roll", [](db::CreateTenantParams& p) { p.State = "active"; });
  Serve(t, 9500);
  // A rollout has no "ensure deployment" step, so the row it records its result on must exist
  // beforehand.
  ASSERT_TRUE(r_->rules().EnsureDeployment(ctx_, t));
  TenantPass pass;
  // Built by hand, not by ProvisioningPass: the image is given from outside, and the sink decides
  // what a failure does. This one only writes the error to the deployment, which is why the tenant
  // stays "active" when the unit fails below.
  pass.t = t;
  pass.image = "reg/vyrd:8";
  pass.sink = [this](const Context& c, const db::Tenant& tt, const std::string& a, const Error& e) {
    return r_->rules().RecordDeploymentError(c, tt, a, e);
  };
  ASSERT_TRUE(r_->provisioner().RunTenantPlan(ctx_, pass));
  EXPECT_THAT(pass.ran,
              ElementsAreArray(Steps(
                  {kStart, kPrepare, kStartWorkload, kServe, {"record deployment running"}})));
  EXPECT_EQ(Deployment(t).ActualImage, "reg/vyrd:8");
  EXPECT_EQ(State(t), "active");

  fakes_.node->fail.emplace("NodeRunner.WaitReady", Error("unit failed"));
  // The same pass is run a second time, so the steps of the first run are dropped.
  pass.ran.clear();
  auto st = r_->provisioner().RunTenantPlan(ctx_, pass);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "wait ready: unit failed");
  EXPECT_EQ(State(t), "active");
  // A bare password runs to the next blank, so its closing marks go with it.
  EXPECT_EQ(Deployment(t).LastError, "wait ready: unit failed");
}

// Each step that can fail, failed through its collaborator: a transient
// failure keeps the tenant in "provisioning" with the error on its
// deployment, any other moves it to "failed".
TEST_F(PlanTest, FailureAtEachStep) {
  // The wanted text is compared as a beginning, because a second line follows when the error could
  // not be stored. A %s in it stands for the tenant's slug.
  struct Case {
    std::string kind;  // "plain", "seed", "reseed", "copy", "trial", "promote"
    std::string fail;  // operation of a fake to fail, or a special
    std::string want;  // the error's first line
    bool transient;
  };
  // Whether a failure is transient depends on the run as well as the step: a failed backup is
  // transient in a promote but not in a reseed. In a promote, the steps ahead of the database
  // reset are transient and those after it are not.
  const std::vector<Case> cases = {
      {"plain", "no-dbmgr", "tenant database manager not configured", false},
      {"promote", "not-frozen", "check the tenant may be overwritten: %s is not frozen", true},
      {"promote", "no-restorer",
       "check the tenant may be overwritten: snapshot restore is not configured", true},
      {"seed", "broker", "check the workload can be seeded: tenant runs auth=broker", false},
      {"promote", "BackupRunner.PreImportBackup", "pre-import backup: boom", true},
      {"reseed", "BackupRunner.PreImportBackup", "pre-import backup: boom", false},
      {"promote", "TenantDBManager.CaptureImportRecord",
       "keep the tenant's own import record: boom", true},
      {"promote", "BackupRunner.PromoteArchive", "archive the trial that is being promoted: boom",
       true},
      {"plain", "TenantDBManager.EnsureDatabase", "ensure database: boom", false},
      {"reseed", "TenantDBManager.ResetDatabase", "ensure database: boom", false},
      {"trial", "purge", "clear trial storage: purge: busy", false},
      {"copy", "SnapshotRestorer.RestoreSnapshot", "restore snapshot: boom", false},
      {"promote", "SnapshotRestorer.RestoreSnapshot",
       "load the promoted trial into the tenant: boom", false},
      {"promote", "BackupRunner.LoadArchive",
       "hand the promoted trial's archive to the tenant: boom", false},
      {"promote", "TenantDBManager.RestoreImportRecord",
       "put the tenant's own import record back: boom", false},
      {"plain", "NodeRunner.StartTenant", "start tenant: boom", false},
      {"plain", "NodeRunner.WaitReady", "wait ready: boom", false},
      {"seed", "NodeRunner.Seed", "seed: boom", false},
      {"plain", "NodeRunner.Endpoint", "resolve candidate endpoint: boom", false},
      {"plain", "NodeRunner.Observation", "observe candidate: boom", false},
      {"plain", "RouteEnsurer.EnsureRoute", "ensure route: boom", false},
      {"copy", "EdgeSyncer.AwaitRoute", "wait for the edge to serve the copy: boom", false},
      {"plain", "MailEnsurer.EnsureAddress", "ensure mail: boom", false},
      {"copy", "BackupRunner.LoadArchive", "hand the archive to the copy: boom", false},
      {"copy", "BackupRunner.ReplayErasures", "hand the archive to the copy: replay erasures",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " / " + c.fail);
    Fakes fakes;
    fakes_ = fakes;  // fresh fakes, same reconciler wiring below
    // Also restores the wiring that single cases take apart, such as the missing restorer or
    // database manager.
    SetUp();
    std::string slug = fmt::format("f{}", n++);
    db::Tenant t;
    db::Tenant trial;
    if (c.kind == "plain") {
      t = MakeTenant(slug);
    } else if (c.kind == "seed") {
      t = MakeTenant(slug, [](db::CreateTenantParams& p) { p.SeedOnBoot = 1; });
    } else if (c.kind == "reseed") {
      t = MakeTenant(slug);
      // Gives the tenant a deployment before the run. A plain tenant has none until "ensure
      // deployment", which matters for the check of the recorded error at the end of the loop.
      ASSERT_TRUE(r_->rules().EnsureDeployment(ctx_, t));
      Exec("UPDATE tenant SET reseed_requested_at = 5 WHERE id = $1", dbx::Args(t.ID));
      t = *Q().tenants.GetTenant(ctx_, t.ID);
    } else if (c.kind == "copy" || c.kind == "trial") {
      t = MakeCopy(MakeTenant(slug + "-src"), slug, c.kind == "copy" ? "view" : "import", "",
                   c.kind == "trial");
    } else {
      std::tie(t, trial) = Promote(slug);
    }
    Serve(t, 9600 + n);
    if (c.fail == "no-dbmgr") {
      // Built anew without the optional collaborators, so there is no database manager. The old
      // reconciler's configuration is read before the pointer is replaced.
      r_ = Reconciler::New(pool_, Q(), fakes_.node, fakes_.routes, fakes_.mail, r_->config());
    } else if (c.fail == "not-frozen") {
      Exec("UPDATE tenant SET state = 'archived' WHERE id = $1", dbx::Args(trial.ID));
      // The archived trial still holds its request but no longer freezes
      // the tenant.
    } else if (c.fail == "no-restorer") {
      r_->WithSnapshots(nullptr);
    } else if (c.fail == "broker") {
      // A sign-in row with "broker" is what makes the seed check refuse this tenant, before any
      // database is prepared.
      auto a = Q().auth.CreateTenantAuth(
          ctx_, {NewID(), t.ID, "broker", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                 std::nullopt, std::nullopt, std::nullopt, NowMillis(), NowMillis()});
      ASSERT_TRUE(a);
    } else if (c.fail == "purge") {
      // Set after SetUp, and still seen by the reconciler, since it was given the flag's address.
      purge_fails_ = true;
    } else {
      for (auto* rec : std::initializer_list<testing::Recording*>{
               fakes_.node.get(), fakes_.routes.get(), fakes_.mail.get(), fakes_.edge.get(),
               fakes_.dbmgr.get(), fakes_.backups.get(), fakes_.snapshots.get()}) {
        rec->fail.emplace(c.fail, Error("boom"));
      }
    }
    Status st;
    auto ran = RunProvisioning(t, &st);
    ASSERT_TRUE(ran) << ran.error().Message();
    ASSERT_FALSE(st);
    std::string want = c.want;
    if (auto p = want.find("%s"); p != std::string::npos) want.replace(p, 2, t.Slug);
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(want));
    // "copy" with a transient failure is the erasure replay alone, and that archives the copy
    // instead of leaving it in "provisioning".
    EXPECT_EQ(State(t), c.transient ? (c.kind == "copy" ? "archived" : "provisioning") : "failed");
    auto dep = Q().deployments.GetDeploymentByTenant(ctx_, t.ID);
    // A step that fails before "ensure deployment" may find no row to write to. The failure to
    // record is then added to the returned error, so neither of the two is lost.
    if (dep) {
      EXPECT_EQ(dep->ActualState, "error");
      ASSERT_TRUE(dep->LastError);
      EXPECT_THAT(*dep->LastError, ::testing::StartsWith(want));
    } else {
      EXPECT_THAT(st.error().Message(), HasSubstr("record deployment error: "));
    }
    // The flag belongs to the fixture and not to the fakes, so neither the new fakes nor SetUp
    // would reset it for the next case.
    purge_fails_ = false;
  }
}

TEST_F(PlanTest, SelfHostedTenantsGetTheirTunnelRoute) {
  struct Case {
    std::optional<std::string> ip;
    std::string target;
  };
  // An IPv6 address is put in brackets, without which its last group and the port could not be
  // told apart: fd00::5 becomes [fd00::5]:8080.
  for (const Case& c : std::vector<Case>{
           {"10.8.0.5", "10.8.0.5:8080"}, {"fd00::5", "[fd00::5]:8080"}, {std::nullopt, ""}}) {
    SCOPED_TRACE(c.ip.value_or("none"));
    fakes_.routes->routes.clear();
    // The length of the target keeps the slugs apart: 13 for the IPv4 target, 14 for the IPv6 one
    // and 0 without an address. A new case needs a target of another length.
    auto t = MakeTenant(fmt::format("self-{}", c.target.size()), [&](db::CreateTenantParams& p) {
      p.HostingKind = "self_host";
      p.TunnelIp = c.ip;
    });
    // Goes in by ReconcileTenant and not by RunProvisioning, because a self-hosted tenant gets a
    // route to its tunnel rather than a provisioning pass built by the test.
    auto st = r_->provisioner().ReconcileTenant(ctx_, t);
    if (!c.ip) {
      ASSERT_FALSE(st);
      // The second line is there because this tenant has no deployment row on which the error
      // could be stored.
      EXPECT_THAT(st.error().Message(),
                  ::testing::StartsWith("self-hosted tenant holds no tunnel address\nrecord "
                                        "deployment error: "));
      EXPECT_EQ(State(t), "failed");
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(fakes_.routes->routes.back(),
              (RouteSpec{t.ID, t.Slug + ".example.test", "wireguard", c.target}));
    EXPECT_EQ(State(t), "active");
  }
}

}  // namespace
}  // namespace steerd::reconcile

namespace steerd::reconcile {
namespace {

// Failure texts reach the deployment row, which the API shows, and the job
// table without passwords or URL user information.
TEST_F(PlanTest, FailureTextsAreStoredWithoutSecrets) {
  auto t = MakeTenant("secretive");
  // Gives the failure a row to be stored on; without it only the returned error could be checked.
  ASSERT_TRUE(r_->rules().EnsureDeployment(ctx_, t));
  // The password appears in two forms, as URL user information and as a key with a value, since
  // each is removed in its own way.
  fakes_.dbmgr->fail.emplace(
      "TenantDBManager.EnsureDatabase",
      Error("connect postgres://admin:hunter2@db:5432/x (password=hunter2): refused"));
  // Runs a whole pass as the job runtime would, so the returned error is the text that would reach
  // the job table.
  auto worker = r_->Worker();
  jobs::Job<PassArgs> job;
  auto st = worker->Work(ctx_, job);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().find("hunter2"), std::string::npos) << st.error().Message();
  EXPECT_EQ(st.error().Message().find("admin@"), std::string::npos);
  // A bare password runs to the next blank, so its closing marks go with it.
  EXPECT_EQ(Deployment(t).LastError,
            "ensure database: connect postgres://db:5432/x (password=xxxxx refused");
}

}  // namespace
}  // namespace steerd::reconcile

namespace steerd::reconcile {
namespace {

TEST_F(PlanTest, ExpiredCopiesAndCopiesOfArchivedSourcesAreArchived) {
  auto source = MakeTenant("x-src", [](db::CreateTenantParams& p) { p.State = "active"; });
  auto expired = MakeCopy(source, "x-expired", "view");
  // An instant far in the past, so the copy has expired whenever the test runs.
  Exec("UPDATE snapshot_instance SET expires_at = 1 WHERE tenant_id = $1", dbx::Args(expired.ID));
  auto live = MakeCopy(source, "x-live", "view");
  ASSERT_TRUE(r_->copies().ExpireSnapshots(ctx_));
  EXPECT_EQ(State(expired), "archived");
  EXPECT_EQ(State(live), "provisioning");
  EXPECT_EQ(lines_.back(), "reconcile: snapshot instance x-expired expired; tearing it down");

  // The remaining copy has not expired; it goes only because its source is archived.
  Exec("UPDATE tenant SET state = 'archived' WHERE id = $1", dbx::Args(source.ID));
  ASSERT_TRUE(r_->copies().ExpireSnapshots(ctx_));
  EXPECT_EQ(State(live), "archived");
}

// A tenant moved by someone else after the pass read it (an operator's
// archive, a copy archived with its source) keeps that move: whether the run
// ends well or fails, the pass leaves the tenant to the next pass, says so,
// and records nothing of its own over the move.
TEST_F(PlanTest, ATenantMovedAfterThePassReadItIsLeftToTheNextPass) {
  struct Case {
    std::string kind;  // "plain", "copy" or "self"
    std::string fail;  // operation of a fake to fail; empty: none
  };
  const std::vector<Case> cases = {
      {"plain", ""}, {"plain", "NodeRunner.StartTenant"}, {"copy", ""}, {"self", ""}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.fail);
    const std::string slug = fmt::format("moved-{}", n++);
    // The tenant as the pass read it. It is deliberately not refreshed after the state is changed
    // below, so it still says "provisioning".
    db::Tenant read;
    if (c.kind == "copy") {
      read = MakeCopy(MakeTenant(slug + "-src"), slug, "view");
    } else {
      read = MakeTenant(slug, [&](db::CreateTenantParams& p) {
        if (c.kind != "self") return;
        p.HostingKind = "self_host";
        p.TunnelIp = "10.8.0.9";
      });
    }
    // Without a deployment row the later check that no error was recorded would have nothing to
    // look at.
    ASSERT_TRUE(r_->rules().EnsureDeployment(ctx_, read));
    Serve(read, 9700 + n);
    // The fakes live through the whole loop, so the failure of the case before would otherwise
    // carry over.
    fakes_.node->fail.clear();
    if (!c.fail.empty()) fakes_.node->fail.emplace(c.fail, Error("boom"));
    fakes_.log->Clear();
    lines_.clear();
    // Plays the other party's move, made between the pass's read of the tenant and its run.
    Exec("UPDATE tenant SET state = 'archived' WHERE id = $1", dbx::Args(read.ID));

    // Succeeds even when a step failed: once the tenant has been moved, the failure is no longer
    // the pass's to report. It survives only in the log, added to the end of the line checked
    // below.
    Status st = r_->provisioner().ReconcileTenant(ctx_, read);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(State(read), "archived");
    EXPECT_NE(Deployment(read).ActualState, "error");
    const std::string left = fmt::format(
        "reconcile: tenant {} ({}) moved from provisioning to archived after the pass read it; "
        "left to the next pass",
        slug, read.ID);
    EXPECT_THAT(lines_, ::testing::Contains(c.fail.empty() ? left : left + ": start tenant: boom"));
    // A copy left so is not handed its archive either.
    EXPECT_TRUE(fakes_.log->With("BackupRunner.LoadArchive").empty());
  }
}

// The pass never waits for a copy an archiver or an erasure holds: its
// expiry is left to the next pass, which finds it free.
TEST_F(PlanTest, AnExpiredCopyAnotherHoldsIsLeftToTheNextPass) {
  auto source = MakeTenant("y-src", [](db::CreateTenantParams& p) { p.State = "active"; });
  auto copy = MakeCopy(source, "y-expired", "view");
  Exec("UPDATE snapshot_instance SET expires_at = 1 WHERE tenant_id = $1", dbx::Args(copy.ID));
  // Stands in for an archiver or an erasure at work on the copy, and keeps the copy held until
  // Release.
  auto hold = tenant::TenantWorkHold::Take(*pool_, ctx_, copy.ID);
  ASSERT_TRUE(hold) << hold.error().Message();

  // The deadline turns a wait for the held copy into a failed test instead of one that hangs.
  // Success is wanted here, because leaving a copy for later is no error of the pass.
  ASSERT_TRUE(r_->copies().ExpireSnapshots(Context::WithTimeout(ctx_, std::chrono::seconds(5))));
  EXPECT_EQ(State(copy), "provisioning");
  EXPECT_EQ(lines_.back(), fmt::format("reconcile: tenant y-expired ({}) is being deleted or "
                                       "archived; left to the next pass",
                                       copy.ID));

  hold->Release();
  // Nothing but the hold has changed, so the copy archived now shows that its expiry was only put
  // off.
  ASSERT_TRUE(r_->copies().ExpireSnapshots(ctx_));
  EXPECT_EQ(State(copy), "archived");
}

TEST_F(PlanTest, HandOverWithoutABackupServiceFailsTheCopyAndClearsTheSpool) {
  // Must come after SetUp, whose Equip call has set up the fakes, and before the run.
  r_->WithBackups(nullptr);
  auto source = MakeTenant("h-src", [](db::CreateTenantParams& p) { p.State = "active"; });
  auto copy = MakeCopy(source, "h-copy", "view");
  Serve(copy, 9990);
  std::string spool = ::testing::TempDir() + "/spool-h-copy";
  std::filesystem::create_directories(spool);
  // Names an archive that was never written. The run is expected to stop at the missing backup
  // service, and the directory has to be cleared all the same.
  fakes_.snapshots->result = {"", spool + "/backup.zip", spool};
  Status st;
  ASSERT_TRUE(RunProvisioning(copy, &st));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "hand the archive to the copy: the archive cannot be handed over: no backup service "
            "is configured");
  EXPECT_EQ(State(copy), "failed");
  EXPECT_FALSE(std::filesystem::exists(spool));
  EXPECT_EQ(Q().snapshots.GetSnapshotInstance(ctx_, copy.ID)->Error,
            "the archive cannot be handed over: no backup service is configured");
}

}  // namespace
}  // namespace steerd::reconcile
