// The drill runner on a throwaway control database with the real job queue
// and a scratch drill that returns what each case asks.
#include "backup/drill/runner.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include "jobs/insert.h"
#include "support/reconcile/rows.h"

namespace steerd::backup::drill {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Does no restore: it notes what it was asked to drill and returns the outcome the test has set.
// An empty call list therefore shows that the runner refused before reaching the drill.
class FakeDrill final : public ScratchDrill {
 public:
  DrillOutcome Run(const Context&, const db::Node& node, const Candidate& c) override {
    // The tests compare this exact text, node name, slug and backup ID with single spaces between,
    // so a change of format here has to be made in their expectations too.
    calls.push_back(node.Name + " " + c.Slug + " " + c.BackupID);
    return outcome;
  }
  DrillOutcome outcome;
  std::vector<std::string> calls;
};

// Green because the 4 equal and 1 discounted units cover all 5, nothing is unexplained and some
// units were served.
Comparison GreenResult() { return {.total = 5, .equal = 4, .discounted = 1, .served = 3}; }

// Runners made here share the fixture's database, drill, log and clock. What one Runner must know
// of an earlier one's work is read back from the database, which lets the tests build a new one
// for nearly every call.
class DrillRunnerTest : public reconcile::testing::DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // code below would go on to use a pool that may not be there.
    if (HasFatalFailure()) return;
    // Drill rows carry backup and tenant IDs and backup rows carry tenant IDs, so the rows that
    // refer to others are deleted before those they refer to.
    for (const char* sql : {"DELETE FROM restore_drill", "DELETE FROM backup", "DELETE FROM node",
                            "DELETE FROM tenant"})
      (void)pool_->ExecContext(ctx_, sql);
    (void)pool_->ExecContext(ctx_, "DELETE FROM job");
    drill_ = std::make_shared<FakeDrill>();
  }

  // Without a queue, Start answers that the job runtime is not running, while RunFor does its work
  // in the call. The callbacks capture the fixture, so a Runner must not outlive the test.
  Runner Make(bool with_queue = true, int hour = 4) {
    return Runner({.db = pool_,
                   .drill = drill_,
                   .queue = with_queue ? jobs::NewInserter(pool_) : nullptr,
                   .drill_hour = hour,
                   .log = [this](std::string_view l) { logs_.emplace_back(l); },
                   .now = [this] { return now_; }});
  }

  void AddNode(const std::string& name, const std::string& roles, const std::string& status,
               std::optional<std::string> wg) {
    // All nodes get the same creation time, so it cannot decide which one is picked first.
    auto n = Q().nodes.CreateNode(ctx_, {.ID = NewID(),
                                         .Name = name,
                                         .Address = "127.0.0.1",
                                         .SshUser = "root",
                                         .SshPort = 22,
                                         .Roles = roles,
                                         .WgIp = wg,
                                         .Status = status,
                                         .CreatedAt = 1});
    ASSERT_TRUE(n) << n.error().Message();
  }

  // An active tenant with one ok backup; returns the tenant.
  db::Tenant TenantWithBackup(const std::string& stem, std::string backup_id,
                              std::string snapshot = "snap1") {
    // The tenant's slug is to be read from the returned row; the expectations use t.Slug and not
    // the stem passed in.
    auto t = MakeTenant(stem, [](auto& p) { p.State = "active"; });
    auto b = Q().backups.CreateBackup(ctx_, {.ID = backup_id,
                                             .TenantID = t.ID,
                                             .SnapshotRef = snapshot,
                                             .Kind = "scheduled",
                                             .StartedAt = 100,
                                             .FinishedAt = 200,
                                             .Status = "ok",
                                             .CreatedAt = 100});
    EXPECT_TRUE(b) << b.error().Message();
    return t;
  }

  // The tenant's deployment, its workloads recorded in the given state.
  void Deployment(const db::Tenant& t, const std::string& actual) {
    // DesiredState is "running" whatever the case, so a refusal can rest only on the recorded
    // actual state or on the tenant's own state.
    auto d = Q().deployments.CreateDeployment(ctx_, {.ID = NewID(),
                                                     .TenantID = t.ID,
                                                     .DesiredImage = "vyrd:1",
                                                     .ReleaseChannel = "stable",
                                                     .RolloutRing = "default",
                                                     .DesiredState = "running",
                                                     .ActualState = actual,
                                                     .CreatedAt = 1,
                                                     .UpdatedAt = 1});
    ASSERT_TRUE(d) << d.error().Message();
  }

  int64_t QueuedJobs() {
    auto row = pool_->QueryRowContext(ctx_, "SELECT count(*) FROM job");
    EXPECT_TRUE(row) << row.error().Message();
    // A failed count gives -1, which cannot be taken for the 0 that tests expect when nothing was
    // queued.
    return row ? std::stoll(std::string(row->Text(0))) : -1;
  }

  std::vector<db::ListRestoreDrillsByTenantRow> Drills(const std::string& tenant_id) {
    auto rows = Q().drills.ListRestoreDrillsByTenant(ctx_, {tenant_id, 100, 0});
    EXPECT_TRUE(rows) << rows.error().Message();
    // A failed read comes back as an empty list, but the EXPECT above has then already failed the
    // test, so it cannot pass for a tenant without drills.
    return rows.value_or(std::vector<db::ListRestoreDrillsByTenantRow>{});
  }

  // Writes only the row, with no job behind it, as if a drill had begun and not ended. The start
  // time is in milliseconds, so tests pass NowMs() less an age: 3600'000 is one hour.
  void AddRunningDrill(const db::Tenant& t, const std::string& backup_id, int64_t started) {
    db::RestoreDrill row;
    // The fixed part is 24 characters long, and what follows index 24 of a new ID fills the rest,
    // so two rows in one test get different IDs of the same shape.
    row.ID = "00000000-0000-4000-8000-" + NewID().substr(24);
    row.TenantID = t.ID;
    row.BackupID = backup_id;
    row.NodeID = NewID();
    row.StartedAt = started;
    row.CreatedAt = started;
    row.Status = "running";
    row.Kind = "manual";
    auto r = Q().drills.CreateRestoreDrill(ctx_, row);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // The hour of the test's clock in the local time zone, as Step reads it.
  int LocalHour() const {
    // Tests pass this hour to Make so that Step falls inside the drill hour whatever the time or
    // zone of the machine. It has to be read again after now_ is moved.
    const time_t secs = std::chrono::system_clock::to_time_t(now_);
    tm local{};
    localtime_r(&secs, &local);
    return local.tm_hour;
  }

  int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
  }

  std::shared_ptr<FakeDrill> drill_;
  std::vector<std::string> logs_;
  // Starts at the real time and then moves only when a test adds to it. Runners read it through a
  // callback, so one already built sees the change.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

// Of the five nodes, one also runs tenants, one is pending and one has an empty WgIp, which leaves
// d-scratch and e-scratch. The first by name wins, although e-scratch was added earlier.
TEST_F(DrillRunnerTest, ScratchNodeIsTheFirstActiveOneThatRunsNoTenants) {
  Runner r = Make();
  EXPECT_FALSE(r.Available(ctx_).enabled);
  AddNode("e-scratch", "scratch", "active", "10.0.0.5");
  // The role "all" includes app, so this node is refused although it also has the scratch role and
  // sorts first. The refusal is logged, as checked at the end.
  AddNode("a-both", "all,scratch", "active", "10.0.0.1");
  AddNode("b-pending", "scratch", "pending", "10.0.0.2");
  AddNode("c-no-tunnel", "scratch", "active", "");
  AddNode("d-scratch", "scratch", "active", "10.0.0.4");
  const Availability a = r.Available(ctx_);
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.node, "d-scratch");
  EXPECT_EQ(a.drill_hour, 4);
  EXPECT_THAT(logs_, Contains(std::string("drill: node a-both carries both scratch and app; "
                                          "refusing to drill on a host that runs tenants")));
}

TEST_F(DrillRunnerTest, StartQueuesOrSaysWhyNot) {
  const auto acme = TenantWithBackup("acme", "00000000-0000-4000-8000-00000000000a");
  const auto bolt = TenantWithBackup("bolt", "00000000-0000-4000-8000-00000000000b");
  auto no_backup = MakeTenant("empty", [](auto& p) { p.State = "active"; });

  // There is no node yet either, so this answer shows that the missing queue is looked at before
  // the scratch host.
  auto ack = Make(false).Start(ctx_, acme.ID);
  ASSERT_TRUE(ack) << ack.error().Message();
  EXPECT_EQ(ack->status, "unavailable");
  EXPECT_EQ(ack->detail, "the job runtime is not running");

  Runner r = Make();
  ack = r.Start(ctx_, acme.ID);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->detail, "no active scratch host");

  AddNode("scratch-1", "scratch", "active", "10.0.0.9");
  ack = r.Start(ctx_, no_backup.ID);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->status, "unavailable");
  EXPECT_EQ(ack->detail, "no completed backup to restore");

  // Start only queues the drill; the acknowledgement names the backup the tenant has at this
  // point.
  ack = r.Start(ctx_, acme.ID);
  ASSERT_TRUE(ack) << ack.error().Message();
  EXPECT_EQ(ack->status, "queued");
  EXPECT_EQ(ack->backup_id, "00000000-0000-4000-8000-00000000000a");
  // The same tenant again while its job waits: its own drill is running.
  ack = r.Start(ctx_, acme.ID);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->status, "running");
  EXPECT_EQ(ack->detail, acme.Slug);

  // Another tenant's drill under way never answers for this one: it is
  // queued behind it.
  AddRunningDrill(acme, "00000000-0000-4000-8000-00000000000a", NowMs() - 3600'000);
  ack = r.Start(ctx_, bolt.ID);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->status, "queued");
  EXPECT_EQ(ack->backup_id, "00000000-0000-4000-8000-00000000000b");
}

TEST_F(DrillRunnerTest, ATenantsOwnRunningDrillAnswersUntilItIsStale) {
  AddNode("scratch-1", "scratch", "active", "10.0.0.9");
  const auto acme = TenantWithBackup("acme", "00000000-0000-4000-8000-00000000000a");
  AddRunningDrill(acme, "00000000-0000-4000-8000-00000000000a", NowMs() - 3600'000);
  Runner r = Make();
  // This answer must not queue a job, or the second Start would find that job waiting and say
  // "running" for another reason than the row.
  auto ack = r.Start(ctx_, acme.ID);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->status, "running");
  EXPECT_EQ(ack->detail, acme.Slug);
  // The drill is now 1 + 3 = 4 hours old and no longer counts as running, so the age limit lies
  // between one and four hours.
  now_ += std::chrono::hours(3);
  ack = r.Start(ctx_, acme.ID);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->status, "queued");
}

TEST_F(DrillRunnerTest, RunRecordsTheDrillAndStampsOnlyAGreenOne) {
  AddNode("scratch-1", "scratch", "active", "10.0.0.9");
  struct Case {
    std::string name;
    DrillOutcome outcome;
    // The status follows the outcome's error and not whether the comparison is green. The last
    // case shows it: 3 equal units and no error give "ok", but none was served, so the backup is
    // not stamped.
    std::string want_status;
    // Empty when the drill failed before it had a comparison: the row then holds no total, which
    // is not the same as a total of 0.
    std::optional<int64_t> want_total;
    std::string want_error;  // of RunFor; empty: none
    bool stamped;
  } cases[] = {
      {"green", {GreenResult(), std::nullopt}, "ok", 5, "", true},
      {"differences",
       {Comparison{
            .total = 5, .equal = 4, .served = 3, .unexplained = {"GET /v1/x: payloads differ"}},
        Error("compare: 1 unexplained difference")},
       "failed",
       5,
       "compare: 1 unexplained difference",
       false},
      {"failed before comparing",
       {std::nullopt, Error("restore: restic exit 1")},
       "failed",
       std::nullopt,
       "restore: restic exit 1",
       false},
      {"clean but not green",
       {Comparison{.total = 3, .equal = 3}, std::nullopt},
       "ok",
       3,
       "",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Padding the counter to 12 digits completes the ID, so case 1 ends in 000000000001 and no two
    // cases share a backup.
    const std::string backup_id = fmt::format("00000000-0000-4000-8000-{:012}", ++n);
    const auto t = TenantWithBackup("run" + std::to_string(n), backup_id);
    drill_->outcome = c.outcome;
    auto st = Make().RunFor(ctx_, t.ID);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      // The returned error puts the tenant's slug in front, while the row, checked below, keeps
      // the bare message because it already belongs to the tenant.
      EXPECT_EQ(st.error().Message(), "drill tenant " + t.Slug + ": " + c.want_error);
    }
    const auto rows = Drills(t.ID);
    // Fatal, because the lines below index the first row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Status, c.want_status);
    EXPECT_EQ(rows[0].Kind, "manual");
    EXPECT_EQ(rows[0].NodeName, "scratch-1");
    EXPECT_EQ(rows[0].EndpointsTotal, c.want_total);
    EXPECT_TRUE(rows[0].FinishedAt.has_value());
    EXPECT_EQ(rows[0].Error.value_or(""), c.want_error);
    // Index 14 is the first character of the third group, after 8 digits, a dash, 4 digits and a
    // dash; in a UUID that digit is the version.
    EXPECT_EQ(rows[0].ID[14], '4') << "random version 4 id";
    auto b = Q().backups.GetBackup(ctx_, backup_id);
    ASSERT_TRUE(b);
    // RestoreTestedAt is the mark that a backup was shown to restore, so neither a failed drill
    // nor one that served nothing may set it.
    EXPECT_EQ(b->RestoreTestedAt.has_value(), c.stamped);
  }
}

TEST_F(DrillRunnerTest, RunForRefusesWhatCannotBeDrilled) {
  Runner r = Make();
  // The empty snapshot leaves a completed backup with nothing to restore from. The missing scratch
  // host is still reported first, and the snapshot only once a node exists.
  const auto acme = TenantWithBackup("acme", "00000000-0000-4000-8000-00000000000a", "");
  auto st = r.RunFor(ctx_, acme.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no active scratch host");
  AddNode("scratch-1", "scratch", "active", "10.0.0.9");
  st = r.RunFor(ctx_, acme.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "drill candidate " + acme.Slug +
                                      ": backup 00000000-0000-4000-8000-00000000000a has no "
                                      "snapshot ref");
  // No tenant has this ID; the runner reports that as a missing backup, not as a separate error.
  st = r.RunFor(ctx_, "00000000-0000-0000-0000-000000000000");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "tenant 00000000-0000-0000-0000-000000000000 has no completed backup");
  // These refusals come before a drill row is made, so the tenant's history shows no failed drill
  // for them.
  EXPECT_TRUE(Drills(acme.ID).empty());
  EXPECT_TRUE(drill_->calls.empty());
}

// A drill walks the live tenant with its token at its last endpoint: of a
// tenant that does not run, that is a loopback port any other process may
// hold. Asked for, such a drill is refused at once saying why, before
// anything else is looked at, and no job is queued; a queued one whose
// tenant stopped since is not run, and makes no drill row. A running
// tenant beside them is drilled as ever.
TEST_F(DrillRunnerTest, ATenantThatDoesNotRunIsNotDrilled) {
  AddNode("scratch-1", "scratch", "active", "10.0.0.9");
  drill_->outcome = {GreenResult(), std::nullopt};
  struct Case {
    // The last field continues the message right after the slug, which is why it starts with a
    // space or an apostrophe. "stopping" is refused for its tenant state though its workloads
    // still run, and "waking" for its recorded workloads though the tenant is active: either one
    // is enough.
    std::string stem, state, actual, why;
  } cases[] = {
      {"resting", "suspended", "stopped", " is suspended, so its workloads are stopped"},
      {"stopping", "suspended", "running", " is suspended, so its workloads are stopped"},
      {"gone", "archived", "stopped", " is archived, so its workloads are stopped"},
      {"waking", "active", "stopped",
       "'s workloads are recorded stopped until a reconcile pass starts them again"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const auto t = TenantWithBackup(c.stem, fmt::format("00000000-0000-4000-8000-{:012}", ++n));
    Deployment(t, c.actual);
    // The helper makes the tenant active, so the state under test is set afterwards.
    Exec("UPDATE tenant SET state = $2 WHERE id = $1", dbx::Args(t.ID, c.state));
    const std::string want = "no live tenant to compare a restore with: tenant " + t.Slug + c.why;
    // Without a queue the same error must come back, not the "unavailable" acknowledgement, which
    // shows that the tenant is looked at before the queue.
    for (bool with_queue : {true, false}) {
      auto ack = Make(with_queue).Start(ctx_, t.ID);
      ASSERT_FALSE(ack) << ack->status;
      // The sentinel lets a caller tell this refusal from other errors without reading the
      // message.
      EXPECT_TRUE(ack.error().IsSentinel(ErrTenantNotLive()));
      EXPECT_EQ(ack.error().Message(), want);
    }
    EXPECT_EQ(QueuedJobs(), 0);
    // Called directly, as for a job queued earlier: RunFor has to check the tenant again, because
    // it may have stopped after Start accepted it.
    auto st = Make().RunFor(ctx_, t.ID);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().IsSentinel(ErrTenantNotLive()));
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_TRUE(Drills(t.ID).empty());
  }
  EXPECT_TRUE(drill_->calls.empty());

  const auto live = TenantWithBackup("live", "00000000-0000-4000-8000-0000000000ff");
  Deployment(live, "running");
  auto ack = Make().Start(ctx_, live.ID);
  ASSERT_TRUE(ack) << ack.error().Message();
  EXPECT_EQ(ack->status, "queued");
  ASSERT_TRUE(Make().RunFor(ctx_, live.ID));
  // Start and RunFor were both called, but only RunFor reaches the drill, so one call is expected
  // and not two.
  EXPECT_EQ(drill_->calls.size(), 1u);
}

// The scheduled drill picks among the tenants that run: one whose stop a
// pass recorded is passed over, though it is the most overdue, for the next
// one, and is drilled again once it runs.
TEST_F(DrillRunnerTest, TheScheduledDrillPassesOverATenantRecordedStopped) {
  AddNode("scratch-1", "scratch", "active", "10.0.0.9");
  drill_->outcome = {GreenResult(), std::nullopt};
  const auto first = TenantWithBackup("aaa-stopped", "00000000-0000-4000-8000-00000000000a");
  Deployment(first, "stopped");
  const auto second = TenantWithBackup("bbb-running", "00000000-0000-4000-8000-00000000000b");
  Deployment(second, "running");
  // Neither tenant has been drilled yet, so only the recorded stop explains why the second one is
  // chosen.
  ASSERT_TRUE(Make(true, LocalHour()).Step(ctx_));
  EXPECT_THAT(drill_->calls,
              ElementsAre("scratch-1 " + second.Slug + " 00000000-0000-4000-8000-00000000000b"));

  Exec("UPDATE tenant_deployment SET actual_state = 'running' WHERE tenant_id = $1",
       dbx::Args(first.ID));
  // 21 hours is enough for another scheduled drill. The first tenant has still never been drilled,
  // while the second was 21 hours ago, so the first is now due before it.
  now_ += std::chrono::hours(21);
  ASSERT_TRUE(Make(true, LocalHour()).Step(ctx_));
  ASSERT_EQ(drill_->calls.size(), 2u);
  EXPECT_EQ(drill_->calls[1], "scratch-1 " + first.Slug + " 00000000-0000-4000-8000-00000000000a");
}

TEST_F(DrillRunnerTest, StepDrillsOnceADayInsideTheHour) {
  AddNode("scratch-1", "scratch", "active", "10.0.0.9");
  const auto acme = TenantWithBackup("acme", "00000000-0000-4000-8000-00000000000a");
  drill_->outcome = {GreenResult(), std::nullopt};

  // The remainder wraps 23 to 0, so the hour stays valid and still differs from the present one.
  // Step outside the hour succeeds without doing anything.
  ASSERT_TRUE(Make(true, (LocalHour() + 1) % 24).Step(ctx_));
  EXPECT_TRUE(drill_->calls.empty()) << "outside the drill hour";

  Runner r = Make(true, LocalHour());
  ASSERT_TRUE(r.Step(ctx_));
  EXPECT_THAT(drill_->calls,
              ElementsAre("scratch-1 " + acme.Slug + " 00000000-0000-4000-8000-00000000000a"));
  // Drills started by Step are recorded as "scheduled", those run directly through RunFor as
  // "manual".
  EXPECT_EQ(Drills(acme.ID).at(0).Kind, "scheduled");

  // Moving the clock also moves the local hour, say from 10 to 5 the next day, so the Runner below
  // is built again with the new hour. Otherwise the hour check would stop Step and the spacing
  // would go untested.
  now_ += std::chrono::hours(19);
  // Keep the hour: only the spacing is under test.
  r = Make(true, LocalHour());
  ASSERT_TRUE(r.Step(ctx_));
  EXPECT_EQ(drill_->calls.size(), 1u) << "19 hours after the last scheduled drill";
  // 19 + 2 = 21 hours since the first drill, since the Step in between ran none. The required
  // spacing therefore lies between 19 and 21 hours, less than a full day.
  now_ += std::chrono::hours(2);
  r = Make(true, LocalHour());
  ASSERT_TRUE(r.Step(ctx_));
  EXPECT_EQ(drill_->calls.size(), 2u) << "21 hours after";
}

TEST_F(DrillRunnerTest, InterruptedDrillsAreFinishedAsFailed) {
  const auto acme = TenantWithBackup("acme", "00000000-0000-4000-8000-00000000000a");
  // Both rows are under two minutes old, far from stale, so FinishInterrupted must close running
  // drills whatever their age. It has to handle more than one for the same tenant.
  AddRunningDrill(acme, "00000000-0000-4000-8000-00000000000a", NowMs() - 60'000);
  AddRunningDrill(acme, "00000000-0000-4000-8000-00000000000a", NowMs() - 30'000);
  ASSERT_TRUE(Make().FinishInterrupted(ctx_));
  const auto rows = Drills(acme.ID);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.Status, "failed");
    EXPECT_THAT(row.Error.value_or(""), HasSubstr("interrupted"));
  }
  // The first call left no running row, so this one has nothing to change and must still succeed.
  ASSERT_TRUE(Make().FinishInterrupted(ctx_)) << "nothing left is no failure";
}

TEST(DrillRunArgsTest, RoundTripsAndRefusesBadArguments) {
  // The text is written and read by the same type, so what Start queues can be read back when the
  // job runs.
  auto a = RunArgs::FromJSON(RunArgs{"t-1"}.ToJSON());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tenant_id, "t-1");
  // An object without the tenant ID is refused, as is valid JSON that is not an object, so a job
  // cannot run with an empty tenant by mistake.
  EXPECT_FALSE(RunArgs::FromJSON("{}"));
  EXPECT_FALSE(RunArgs::FromJSON("[1]"));
}

}  // namespace
}  // namespace steerd::backup::drill
