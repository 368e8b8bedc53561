// Triggers, pass lookups and passes run by the job runtime, on real job rows.

#include <gtest/gtest.h>

#include <thread>

#include "jobs/insert.h"
#include "jobs/runtime.h"
#include "reconcile/reconciler.h"
#include "support/reconcile/fakes.h"
#include "support/reconcile/rows.h"

namespace steerd::reconcile {
namespace {

using testing::DatabaseSuite;
using testing::Fakes;

// Checks how passes are asked for, looked up and run, using real rows in the job table while the
// node, routes and mail behind the reconciler are fakes. Most tests start no worker: a trigger
// inserts a job, SetState then puts its row in the state a runtime would have left, and a further
// trigger or a lookup shows how the reconciler reads that row. The last test instead opens a job
// runtime on the same database and lets it run a failing pass. The tests share one job table, so
// it is emptied before each.
class PassTest : public DatabaseSuite {
 protected:
  // A fatal assertion in the base set-up only returns from that function, so the check keeps this
  // one from running SQL without a database. A waiting job left by another test would absorb the
  // first trigger.
  void SetUp() override {
    DatabaseSuite::SetUp();
    if (HasFatalFailure()) return;
    Exec("DELETE FROM job");
  }

  // The pool is passed apart from the queries, so a null pool takes only the reconciler's own
  // handle away while Q() keeps working.
  std::shared_ptr<Reconciler> Make(std::shared_ptr<dbx::Pool> pool, Config cfg = {}) {
    return Reconciler::New(std::move(pool), Q(), fakes_.node, fakes_.routes, fakes_.mail, cfg);
  }

  // Every call sets attempted_at, even for a job that is only waiting, so a lookup afterwards has
  // a start time. The CASE has no ELSE, so a state that is not final writes a null finalized_at.
  void SetState(int64_t id, const std::string& state, const std::string& errors = "[]") {
    bool final = state == "completed" || state == "cancelled" || state == "discarded";
    Exec(
        "UPDATE job SET state = $2::job_state, attempted_at = now(), errors = $3::jsonb, "
        "finalized_at = CASE WHEN $4 THEN now() END WHERE id = $1",
        dbx::Args(id, state, errors, final));
  }

  // The cast gives the database's rendering of the arguments, with a blank after the colon:
  // {"after": 7}, where ToJSON writes {"after":7}.
  std::string ArgsOf(int64_t id) {
    auto row =
        pool_->QueryRowContext(ctx_, "SELECT args::text FROM job WHERE id = $1", dbx::Args(id));
    EXPECT_TRUE(row) << row.error().Message();
    return row ? std::string(row->Text(0)) : "";
  }

  Fakes fakes_;
};

TEST_F(PassTest, TriggersDuringARunningPassCollapseIntoOneFollowUp) {
  auto r = Make(pool_);
  auto [first, inserted] = r->TriggerPass();
  ASSERT_TRUE(inserted);
  EXPECT_EQ(ArgsOf(first), "{}");
  // Idle: a second trigger collapses with the waiting job.
  EXPECT_EQ(r->TriggerPass(), std::make_pair(first, false));

  // A running job no longer absorbs triggers. The next one carries the running job's id, so its
  // arguments differ and it is inserted: with job 7 running, the follow-up holds after 7, and a
  // further trigger builds the same arguments and collapses into it.
  SetState(first, "running");
  auto [follow, inserted2] = r->TriggerPass();
  ASSERT_TRUE(inserted2);
  EXPECT_NE(follow, first);
  EXPECT_EQ(ArgsOf(follow), fmt::format("{{\"after\": {}}}", first));
  EXPECT_EQ(r->TriggerPass(), std::make_pair(follow, false));
  EXPECT_FALSE(r->Trigger());

  // Once the pass is over, a trigger during the follow-up asks for a new one.
  SetState(first, "completed");
  SetState(follow, "running");
  auto [next, inserted3] = r->TriggerPass();
  EXPECT_TRUE(inserted3);
  EXPECT_EQ(ArgsOf(next), fmt::format("{{\"after\": {}}}", follow));
}

TEST_F(PassTest, IdleTriggerCollapsesWithAWaitingPeriodicJob) {
  auto r = Make(pool_);
  // The interval plays no part here: make() is called by hand to get the insert parameters, and no
  // runtime is started.
  auto periodic = r->PeriodicJob(std::chrono::seconds(30));
  EXPECT_TRUE(periodic.run_on_start);
  auto job = jobs::InsertJob(ctx_, *pool_, periodic.make());
  ASSERT_TRUE(job) << job.error().Message();
  ASSERT_FALSE(job->skipped);
  // Holds only while the periodic job and an idle trigger carry the same arguments, since
  // uniqueness goes by them.
  EXPECT_EQ(r->TriggerPass(), std::make_pair(job->id, false));

  auto row = pool_->QueryRowContext(ctx_, "SELECT queue, max_attempts FROM job WHERE id = $1",
                                    dbx::Args(job->id));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "reconcile");
  EXPECT_EQ(row->Text(1), "1");
}

TEST_F(PassTest, WithoutADatabaseHandleTriggersDoNothing) {
  std::vector<std::string> lines;
  Config cfg;
  cfg.Logger = [&](std::string_view l) { lines.emplace_back(l); };
  auto r = Make(nullptr, cfg);
  EXPECT_EQ(r->TriggerPass(), std::make_pair(int64_t{0}, false));
  EXPECT_FALSE(r->Trigger());
  EXPECT_TRUE(lines.empty());
}

TEST_F(PassTest, PassReportsTheJobStates) {
  auto r = Make(pool_);
  struct Case {
    std::string job_state;
    std::string errors;
    std::string want;
    std::string want_error;
  };
  // The wanted error is the last entry of the errors array, as the discarded case shows with two.
  // A retryable job counts as queued although it already holds an error.
  const std::vector<Case> cases = {
      {"available", "[]", "queued", ""},
      {"scheduled", "[]", "queued", ""},
      {"retryable", R"([{"error":"first"}])", "queued", "first"},
      {"running", "[]", "running", ""},
      {"completed", "[]", "done", ""},
      {"cancelled", "[]", "failed", ""},
      {"discarded", R"([{"error":"first"},{"error":"tenant a (1): wait ready: down"}])", "failed",
       "tenant a (1): wait ready: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job_state);
    // Without this the waiting row of the case before would absorb the trigger, and ok would be
    // false.
    Exec("DELETE FROM job");
    auto [id, ok] = r->TriggerPass();
    ASSERT_TRUE(ok);
    SetState(id, c.job_state, c.errors);
    auto st = r->Pass(ctx_, id);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->ID, id);
    EXPECT_EQ(st->State, c.want);
    EXPECT_EQ(st->Error, c.want_error);
    EXPECT_GT(st->QueuedAt, 0);
    EXPECT_GT(st->StartedAt, 0);
    EXPECT_EQ(st->FinishedAt > 0, c.want == "done" || c.want == "failed");
  }

  // A job never attempted has no start; no such job and a job of another
  // kind are unknown.
  Exec("DELETE FROM job");
  auto [fresh, ok] = r->TriggerPass();
  ASSERT_TRUE(ok);
  auto st = r->Pass(ctx_, fresh);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->StartedAt, 0);
  EXPECT_EQ(st->FinishedAt, 0);
  auto other = jobs::InsertJob(ctx_, *pool_, jobs::InsertParams{"backup", "{}", {}});
  ASSERT_TRUE(other);
  // The first id is a job of another kind, the second lies past the rows inserted here. Neither is
  // an error: the lookup succeeds with "unknown" and zero times.
  for (int64_t id : {other->id, fresh + 1000}) {
    auto u = r->Pass(ctx_, id);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(*u, (PassState{id, "unknown", 0, 0, 0, ""}));
  }
}

TEST_F(PassTest, PassArgumentsRoundTrip) {
  EXPECT_EQ(PassArgs{}.ToJSON(), "{}");
  EXPECT_EQ(PassArgs{42}.ToJSON(), R"({"after":42})");
  EXPECT_EQ(PassArgs::FromJSON(R"({"after":42})")->After, 42);
  EXPECT_EQ(PassArgs::FromJSON("{}")->After, 0);
  // Valid JSON of the wrong shape is refused, while a missing "after" reads as 0, the value that
  // ToJSON leaves out.
  EXPECT_FALSE(PassArgs::FromJSON("[1]"));
  EXPECT_FALSE(PassArgs::FromJSON(R"({"after":"x"})"));
  auto opts = PassArgs{}.InsertOpts();
  EXPECT_EQ(opts.queue, "reconcile");
  EXPECT_EQ(opts.max_attempts, 1);
  EXPECT_EQ(opts.unique, jobs::UniqueBy::kArgs);
}

// The job runtime runs the periodic pass on start; the observer sees it and
// Pass reports it done. A failing pass ends its job failed with the pass's
// text, secrets stripped.
TEST_F(PassTest, RuntimeRunsPassesAndTheObserverSeesThem) {
  std::vector<std::string> lines;
  // The runtime may call the logger from its own threads, so the lines are guarded.
  std::mutex mu;
  Config cfg;
  cfg.Logger = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  auto r = Make(pool_, cfg);
  auto observer = std::make_shared<testing::FakeStepObserver>();
  r->WithObserver(observer);
  // A provisioning tenant without a database manager fails the pass.
  MakeTenant("runtime-a");

  jobs::RuntimeSettings settings;
  settings.poll_interval = std::chrono::milliseconds(50);
  auto rt = jobs::Runtime::Open(ctx_, db_->DSN(), settings);
  ASSERT_TRUE(rt) << rt.error().Message();
  (*rt)->AddQueue("reconcile", 1);
  (*rt)->AddWorker(r->Worker());
  (*rt)->AddPeriodic(r->PeriodicJob(std::chrono::hours(1)));
  ASSERT_TRUE((*rt)->Start(ctx_));

  PassState st;
  // Waits up to 200 rounds of 50 ms, about ten seconds, for a final state. Until the runtime has
  // inserted the periodic job, coalesce yields id 0 and the lookup is skipped.
  for (int i = 0; i < 200; ++i) {
    auto ids =
        pool_->QueryRowContext(ctx_, "SELECT coalesce(max(id),0) FROM job WHERE kind='reconcile'");
    ASSERT_TRUE(ids);
    int64_t id = std::stoll(std::string(ids->Text(0)));
    if (id > 0) {
      auto p = r->Pass(ctx_, id);
      ASSERT_TRUE(p);
      st = *p;
      if (st.State == "done" || st.State == "failed") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Context stop = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  ASSERT_TRUE((*rt)->Stop(stop));

  EXPECT_EQ(st.State, "failed");
  EXPECT_NE(st.Error.find("tenant runtime-a ("), std::string::npos) << st.Error;
  EXPECT_NE(st.Error.find("tenant database manager not configured"), std::string::npos);
  auto seen = observer->Seen();
  // One run only: the pass starts with the runtime, and its next turn is an hour away.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].failed);
  EXPECT_GT(seen[0].elapsed.count(), 0);
}

}  // namespace
}  // namespace steerd::reconcile
