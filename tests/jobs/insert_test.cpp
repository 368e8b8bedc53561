/*
 * Runs job inserts against a real PostgreSQL database and checks what each caller is told and what
 * the job table then holds. Jobs enter through InsertJob, through InsertJobs as a batch, or
 * through a shared inserter used from many threads; a result carries the job's id and whether the
 * insert was skipped as a duplicate of an open job. SetState moves rows between states directly in
 * SQL, so no worker has to run. The later tests cover the insert notification, the SQL state mask
 * function, refused input and the lookups.
 */
#include "jobs/insert.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dbx/notify.h"
#include "dbx/tx.h"
#include "jobs/job_table.h"
#include "support/pg/database_test.h"

namespace steerd::jobs {
namespace {

class InsertTest : public testpg::DatabaseTest<> {
 protected:
  // A fatal failure in the base SetUp returns only from the base, so it is checked before pool_ is
  // used. The table is emptied because tests count its rows and expect their kinds to be free.
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pool_->ExecContext(ctx_, "DELETE FROM job"));
  }

  // A fatal assertion cannot be used in a function that returns a value, so a failed insert is
  // recorded and a default result returned; the test carries on.
  InsertResult MustInsert(const InsertParams& p) {
    auto r = InsertJob(ctx_, *pool_, p);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : InsertResult{};
  }

  // Sets finalized_at along with the three finished states. The CASE has no ELSE, so moving a job
  // to an open state sets the column back to NULL.
  void SetState(int64_t id, std::string_view state) {
    auto finalized = state == "completed" || state == "cancelled" || state == "discarded";
    auto r = pool_->ExecContext(
        ctx_,
        "UPDATE job SET state = $2::job_state, finalized_at = CASE WHEN $3 THEN now() END "
        "WHERE id = $1",
        dbx::Args(id, state, finalized));
    ASSERT_TRUE(r) << r.error().Message();
  }
};

InsertParams ByArgs(std::string args) {
  return InsertParams{"reconcile", std::move(args), {"reconcile", 1, UniqueBy::kArgs, 0}};
}
InsertParams ByKind(std::string kind) {
  return InsertParams{std::move(kind), "{}", {"", 1, UniqueBy::kKind, 0}};
}

TEST_F(InsertTest, DuplicateReportsTheExistingJobWhileItIsInAnOpenState) {
  auto first = MustInsert(ByArgs(R"({"after": 7, "x": [1, 2]})"));
  EXPECT_FALSE(first.skipped);
  // The same arguments in another order and spacing are equal.
  auto dup = MustInsert(ByArgs(R"({"x":[1,2],"after":7})"));
  EXPECT_TRUE(dup.skipped);
  EXPECT_EQ(dup.id, first.id);
  auto other = MustInsert(ByArgs(R"({"after": 8})"));
  EXPECT_FALSE(other.skipped);
  EXPECT_NE(other.id, first.id);

  // Every open state blocks an equal job; a finished one does not.
  for (std::string state : {"pending", "retryable", "running", "scheduled", "available"}) {
    // The same row is moved through the open states, so each insert meets exactly one equal job,
    // in the state under test.
    SetState(first.id, state);
    auto r = MustInsert(ByArgs(R"({"after": 7, "x": [1, 2]})"));
    EXPECT_TRUE(r.skipped) << state;
    EXPECT_EQ(r.id, first.id) << state;
  }
  for (std::string state : {"completed", "cancelled", "discarded"}) {
    auto open = MustInsert(ByKind("release_poll"));
    SetState(open.id, state);
    auto next = MustInsert(ByKind("release_poll"));
    EXPECT_FALSE(next.skipped) << state;
    EXPECT_NE(next.id, open.id) << state;
    // Frees the kind for the next round; left open, this job would make that round's first insert
    // a duplicate.
    SetState(next.id, "completed");
  }
}

TEST_F(InsertTest, UniqueByKindIgnoresArgumentsAndPlainJobsAlwaysInsert) {
  auto a = MustInsert(InsertParams{"node_apply", R"({"a":1})", {"nodes", 1, UniqueBy::kKind, 0}});
  auto b = MustInsert(InsertParams{"node_apply", R"({"a":2})", {"nodes", 1, UniqueBy::kKind, 0}});
  EXPECT_FALSE(a.skipped);
  EXPECT_TRUE(b.skipped);
  EXPECT_EQ(b.id, a.id);

  // Default options ask for no uniqueness, so even identical arguments give two rows.
  auto c = MustInsert(InsertParams{"drill_run", R"({"tenant_id":"t"})", {}});
  auto d = MustInsert(InsertParams{"drill_run", R"({"tenant_id":"t"})", {}});
  EXPECT_FALSE(d.skipped);
  EXPECT_NE(c.id, d.id);
}

TEST_F(InsertTest, ConcurrentDuplicatesAllLearnTheOneInsertedJob) {
  for (int round = 0; round < 5; ++round) {
    constexpr int kThreads = 8;
    std::vector<InsertResult> results(kThreads);
    std::vector<std::string> errors(kThreads);
    // Holds the threads back until the last one exists, so that their inserts overlap instead of
    // running one by one as threads start.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        // The argument differs per round, 100 to 104, so no round finds the job of an earlier one.
        // Each thread writes only its own slot in results or errors, which needs no lock, and the
        // slots are read after the joins.
        auto r = InsertJob(ctx_, *pool_, ByArgs(fmt::format(R"({{"after": {}}})", 100 + round)));
        if (r) {
          results[i] = *r;
        } else {
          errors[i] = r.error().Message();
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    int inserted = 0;
    std::set<int64_t> ids;
    for (int i = 0; i < kThreads; ++i) {
      // Losing the race must not surface as an error: the seven losers report a skip and carry the
      // winner's id.
      ASSERT_EQ(errors[i], "") << "thread " << i;
      if (!results[i].skipped) ++inserted;
      ids.insert(results[i].id);
    }
    EXPECT_EQ(inserted, 1) << "round " << round;
    EXPECT_EQ(ids.size(), 1u) << "round " << round;
  }
}

TEST_F(InsertTest, SharedRoundTripsAnswerEveryCallerWithItsOwnJob) {
  auto inserter = NewInserter(pool_);
  constexpr int kThreads = 12;
  constexpr int kEach = 40;
  std::vector<std::vector<InsertResult>> got(kThreads);
  std::vector<std::string> errors;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every thread also asks for the same kind-unique job each time.
        for (auto& p : {ByArgs(fmt::format(R"({{"n": {}}})", t * kEach + i)), ByKind("backup")}) {
          auto r = inserter->Insert(ctx_, p);
          // Taken after Insert has returned, so the lock guards only the shared vectors and does
          // not serialise the inserts under test.
          std::lock_guard lock(mu);
          if (!r) {
            errors.push_back(r.error().Message());
          } else {
            got[t].push_back(*r);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Checked before the results are indexed: a failed call adds no entry, which would shift the
  // pairs that follow it.
  ASSERT_TRUE(errors.empty()) << errors.front();
  std::set<int64_t> backup_ids;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), 2u * kEach);
    for (int i = 0; i < kEach; ++i) {
      // Results alternate, the job with its own arguments at 2 * i and the backup job after it.
      // For thread 3 and i = 5 that is entries 10 and 11, and the stored n must be 3 * 40 + 5 =
      // 125.
      const auto& mine = got[t][2 * i];
      EXPECT_FALSE(mine.skipped);
      // Reads the row back by the returned id, which catches an answer handed to the wrong caller
      // even when every id is valid and distinct.
      auto row = pool_->QueryRowContext(ctx_, "SELECT args->>'n' FROM job WHERE id = $1",
                                        dbx::Args(mine.id));
      ASSERT_TRUE(row) << row.error().Message();
      EXPECT_EQ(row->Text(0), std::to_string(t * kEach + i));
      backup_ids.insert(got[t][2 * i + 1].id);
    }
  }
  EXPECT_EQ(backup_ids.size(), 1u) << "every caller learns the one backup job";
  auto count = pool_->QueryRowContext(ctx_, "SELECT count(*) FROM job WHERE kind = 'backup'");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Text(0), "1");
  // Refused input fails its own caller only.
  auto bad = inserter->Insert(ctx_, InsertParams{"backup", "[]", {}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrorKind::kValidation));
}

// With the job table locked, a caller with a short deadline neither waits
// for another caller's round trip past it nor is batched into a longer one.
TEST_F(InsertTest, ACallerWaitsNoLongerThanItsOwnDeadline) {
  auto inserter = NewInserter(pool_);
  auto tx = pool_->Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().Message();
  // EXCLUSIVE mode conflicts with the lock an INSERT takes, so inserts from other connections wait
  // until this transaction ends.
  ASSERT_TRUE((*tx)->ExecContext(ctx_, "LOCK TABLE job IN EXCLUSIVE MODE"));
  // A patient caller goes first and blocks on the lock.
  auto patient = std::async(std::launch::async, [&] {
    return inserter->Insert(Context::WithTimeout(Context::Background(), std::chrono::seconds(8)),
                            ByArgs(R"({"n": 1})"));
  });
  // Gives the patient insert time to reach the lock, so the hasty callers arrive while a round
  // trip is already stuck.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The second pass checks that a caller which has already timed out does not lengthen the wait of
  // the next.
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto hasty =
        inserter->Insert(Context::WithTimeout(Context::Background(), std::chrono::seconds(1)),
                         ByArgs(R"({"n": 2})"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(hasty);
    // Leaves 1.5 seconds of slack over the 1 second deadline, yet stays far below the patient
    // caller's 8 seconds.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
  }
  // Releases the lock. The patient insert must still succeed, although hasty callers gave up while
  // it waited.
  ASSERT_TRUE((*tx)->Commit(ctx_));
  auto r = patient.get();
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(InsertTest, BatchAnswersInOrderWithDuplicatesInsideAndOutside) {
  auto existing = MustInsert(ByKind("backup"));
  std::vector<InsertParams> batch = {
      ByKind("backup"),                   // equal to the stored job
      ByArgs(R"({"after": 1})"),          // new
      InsertParams{"drill_run", "", {}},  // plain
      ByArgs(R"({"after":1})"),           // equal to the second
      InsertParams{"drill_run", "", {}},  // plain again
  };
  auto r = InsertJobs(ctx_, *pool_, batch);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 5u);
  // Answers are matched by position. Entry 3 must carry the id of entry 1, a row that did not
  // exist before this same call, while the two plain jobs at 2 and 4 stay separate.
  EXPECT_TRUE((*r)[0].skipped);
  EXPECT_EQ((*r)[0].id, existing.id);
  EXPECT_FALSE((*r)[1].skipped);
  EXPECT_FALSE((*r)[2].skipped);
  EXPECT_TRUE((*r)[3].skipped);
  EXPECT_EQ((*r)[3].id, (*r)[1].id);
  EXPECT_FALSE((*r)[4].skipped);
  EXPECT_NE((*r)[4].id, (*r)[2].id);

  auto kind = LookupJob(ctx_, *pool_, (*r)[2].id, "drill_run");
  ASSERT_TRUE(kind) << kind.error().Message();
  EXPECT_EQ(kind->state, "available");
}

// Only a job that a fetch can take now wakes the fetchers: a duplicate or a
// job scheduled for later sends nothing. Each case has a queue of its own,
// which the notification names.
TEST_F(InsertTest, NotifiesOnlyInsertsThatAFetchCanTake) {
  // Opened before the first insert, because PostgreSQL delivers a notification only to sessions
  // already listening when it is sent.
  auto listener = dbx::ChannelListener::Open(db_->DSN(), "steerd_job_insert");
  ASSERT_TRUE(listener) << listener.error().Message();
  const int64_t later =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
          .count();
  // Kind and arguments are the same in each case. The duplicates are therefore skipped although
  // their queue differs from q-unique's: the queue takes no part in the comparison.
  auto in = [](std::string queue, UniqueBy unique, int64_t at = 0) {
    return InsertParams{"notify", R"({"n": 1})", {std::move(queue), 1, unique, at}};
  };
  MustInsert(in("q-plain", UniqueBy::kNone));
  MustInsert(in("q-unique", UniqueBy::kArgs));
  EXPECT_TRUE(MustInsert(in("q-duplicate", UniqueBy::kArgs)).skipped);
  MustInsert(in("q-later", UniqueBy::kNone, later));
  auto batch = InsertJobs(ctx_, *pool_,
                          {in("q-batch-duplicate", UniqueBy::kArgs), in("q-batch", UniqueBy::kNone),
                           in("q-batch-later", UniqueBy::kNone, later)});
  ASSERT_TRUE(batch) << batch.error().Message();
  EXPECT_TRUE((*batch)[0].skipped);

  std::vector<std::string> heard;
  // Stops after three empty waits in a row, about 300 ms of silence; anything heard resets the
  // count, so a late or unwanted notification is still collected.
  for (int quiet = 0; quiet < 3;) {
    auto got = (*listener)->Wait(std::chrono::milliseconds(100));
    ASSERT_TRUE(got) << got.error().Message();
    quiet = got->empty() ? quiet + 1 : 0;
    heard.insert(heard.end(), got->begin(), got->end());
  }
  // Seven inserts give three notifications, compared in the order the inserts were made.
  EXPECT_EQ(heard, (std::vector<std::string>{"q-plain", "q-unique", "q-batch"}));
}

// The unique index and the conflict clause both rest on the state mask test:
// every state against every mask, each state's bit as the mask's text
// numbers it (bit 0 leftmost).
TEST_F(InsertTest, StateMaskTestFollowsTheBitOfEachState) {
  // Worked example: mask 1 is 00000001 as text, which has only bit 7 set and so holds just
  // available; mask 128 is 10000000 and holds just scheduled.
  const std::map<std::string, int> bit = {
      {"available", 7}, {"cancelled", 6}, {"completed", 5}, {"discarded", 4},
      {"pending", 3},   {"retryable", 2}, {"running", 1},   {"scheduled", 0},
  };
  auto rows =
      pool_->QueryContext(ctx_,
                          "SELECT s::text, i, job_state_in_bitmask(i::bit(8), s) "
                          "FROM unnest(enum_range(NULL::job_state)) s, generate_series(0, 255) i");
  ASSERT_TRUE(rows) << rows.error().Message();
  // Eight states times 256 masks is 2048 rows. A state added to the enum breaks this count until
  // the map above includes it.
  ASSERT_EQ(rows->Size(), 8 * 256);
  for (int r = 0; r < rows->Size(); ++r) {
    auto row = rows->At(r);
    std::string state;
    int64_t mask = 0;
    bool in = false;
    ASSERT_TRUE(row.Get(0, state) && row.Get(1, mask) && row.Get(2, in));
    ASSERT_TRUE(bit.contains(state)) << state;
    // i::bit(8) writes i's most significant bit leftmost, as bit 0.
    const bool want = ((mask >> (7 - bit.at(state))) & 1) == 1;
    EXPECT_EQ(in, want) << state << " in " << mask;
  }
}

TEST_F(InsertTest, BadInputIsRefusedAndNothingIsStored) {
  // Valid JSON is not enough: an array and a bare string are refused like malformed text.
  for (auto args : {"[1]", "not json", "\"x\"", "{"}) {
    auto r = InsertJob(ctx_, *pool_, InsertParams{"backup", args, {}});
    ASSERT_FALSE(r) << args;
    EXPECT_TRUE(r.error().Is(ErrorKind::kValidation)) << r.error().Message();
  }
  std::string long_name(128, 'k');
  // 127 two-byte characters: longer than 127 bytes, yet short enough.
  std::string wide_name;
  for (int i = 0; i < 127; ++i) wide_name += "\u00e9";
  struct Case {
    InsertParams job;
    bool ok;
  };
  // Kind and queue name share the 127 character limit, so the third case pairs a good kind with a
  // long queue name. The last case is 254 bytes in UTF-8 and passes, which shows that characters
  // are counted.
  Case cases[] = {
      {InsertParams{"", "{}", {}}, false},
      {InsertParams{long_name, "{}", {}}, false},
      {InsertParams{"backup", "{}", {long_name, 1, UniqueBy::kNone, 0}}, false},
      {InsertParams{wide_name, "{}", {wide_name, 1, UniqueBy::kNone, 0}}, true},
  };
  for (const auto& c : cases) {
    auto r = InsertJob(ctx_, *pool_, c.job);
    EXPECT_EQ(r.has_value(), c.ok) << c.job.kind.size() << " " << c.job.opts.queue.size();
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrorKind::kValidation)) << r.error().Message();
    }
  }
  // Removes the job the accepted case stored, so the count below speaks for the batch alone.
  ASSERT_TRUE(pool_->ExecContext(ctx_, "DELETE FROM job"));
  // The valid job comes first, so a batch that stored jobs one by one before reaching the bad one
  // would leave a row behind.
  auto batch = InsertJobs(ctx_, *pool_, {ByKind("backup"), InsertParams{"x", "[]", {}}});
  ASSERT_FALSE(batch);
  auto count = pool_->QueryRowContext(ctx_, "SELECT count(*) FROM job");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Text(0), "0");
}

TEST_F(InsertTest, JobTableReadsForPassReports) {
  auto none = HighestRunningJobID(ctx_, *pool_, "reconcile");
  ASSERT_TRUE(none) << none.error().Message();
  // With no running job the answer is 0, not an error.
  EXPECT_EQ(*none, 0);

  auto a = MustInsert(ByArgs("{}"));
  auto b = MustInsert(ByArgs(R"({"after": 1})"));
  auto c = MustInsert(ByArgs(R"({"after": 2})"));
  SetState(a.id, "running");
  SetState(b.id, "running");
  auto other = MustInsert(ByKind("backup"));
  SetState(other.id, "running");
  auto highest = HighestRunningJobID(ctx_, *pool_, "reconcile");
  ASSERT_TRUE(highest);
  // Two later jobs must not win: c is of this kind but not running, and other is running but of
  // another kind.
  EXPECT_EQ(*highest, b.id);

  auto fresh = LookupJob(ctx_, *pool_, c.id, "reconcile");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->state, "available");
  EXPECT_GT(fresh->created_at_ms, 0);
  EXPECT_FALSE(fresh->attempted_at_ms);
  EXPECT_FALSE(fresh->finalized_at_ms);
  EXPECT_TRUE(fresh->errors.empty());

  // The first entry has no attempt number; the lookup must still return the text of both, in array
  // order.
  ASSERT_TRUE(pool_->ExecContext(ctx_, R"sql(
UPDATE job SET state = 'discarded', attempted_at = now(), finalized_at = now(),
  errors = '[{"error": "first"}, {"attempt": 2, "error": "edge sync: refused"}]'
WHERE id = $1)sql",
                                 dbx::Args(c.id)));
  auto failed = LookupJob(ctx_, *pool_, c.id, "reconcile");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, "discarded");
  EXPECT_TRUE(failed->attempted_at_ms);
  EXPECT_TRUE(failed->finalized_at_ms);
  EXPECT_EQ(failed->errors, (std::vector<std::string>{"first", "edge sync: refused"}));

  // The id alone does not find a job: the second pair names an existing row under the wrong kind
  // and gets the same kNotFound as an id not in the table.
  for (auto [id, kind] : {std::pair<int64_t, std::string>{999999, "reconcile"},
                          std::pair<int64_t, std::string>{other.id, "reconcile"}}) {
    auto missing = LookupJob(ctx_, *pool_, id, kind);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound)) << missing.error().Message();
  }
}

}  // namespace
}  // namespace steerd::jobs
