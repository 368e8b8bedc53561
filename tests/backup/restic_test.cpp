#include "backup/restic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "backup/file_io.h"
#include "core/log.h"
#include "support/backup/fake_commander.h"
#include "support/backup/lock_holder.h"
#include "support/backup/scratch.h"

namespace steerd::backup {
namespace {

using ::steerd::backuptest::FakeCommander;
using ::steerd::backuptest::LockSeeingCommander;
using ::steerd::backuptest::Scratch;
using ::steerd::runtime::systemd::Command;
using ::steerd::runtime::systemd::ExecCommander;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

TEST(ResticParseTest, SummaryLine) {
  struct Case {
    std::string output;
    std::string want_id;  // empty: fails
    int64_t want_bytes = 0;
  };
  const std::string summary =
      R"({"message_type":"summary","snapshot_id":"abc123","total_bytes_processed":4242})";
  std::vector<Case> cases = {
      {R"({"message_type":"status","percent_done":0.5})"
       "\n" +
           summary + "\n",
       "abc123", 4242},
      {"not json at all\n" + summary, "abc123", 4242},
      {summary + "\n" + R"({"message_type":"summary","snapshot_id":"later"})", "abc123", 4242},
      {R"({"message_type":"status"})"
       "\n",
       ""},
      {"", ""},
      {R"({"message_type":"Summary","snapshot_id":"x"})", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseResticSummary(c.output);
    if (c.want_id.empty()) {
      ASSERT_FALSE(got) << c.output;
      EXPECT_EQ(got.error().Message(), "restic backup produced no summary line");
    } else {
      ASSERT_TRUE(got) << c.output;
      EXPECT_EQ(got->snapshot_id, c.want_id);
      EXPECT_EQ(got->bytes_processed, c.want_bytes);
    }
  }
  auto huge = ParseResticSummary(std::string(5 << 20, 'x') + "\n" + summary);
  EXPECT_FALSE(huge);
  // A summary that names no snapshot stored nothing that can be read back.
  for (std::string line : {R"({"message_type":"summary","total_bytes_processed":3})",
                           R"({"message_type":"summary","snapshot_id":" "})"}) {
    auto none = ParseResticSummary(line);
    ASSERT_FALSE(none) << line;
    EXPECT_EQ(none.error().Message(),
              "restic backup's summary names no snapshot: nothing was stored");
  }
}

TEST(ResticParseTest, ProbeFailuresVersionsAndRedaction) {
  EXPECT_TRUE(
      IsNoRepository(Error("Fatal: unable to open config file: Is there a repository at "
                           "the following location?")));
  EXPECT_TRUE(IsNoRepository(Error("x: Repository does not exist")));
  EXPECT_FALSE(IsNoRepository(Error("wrong password or no key found")));

  EXPECT_FALSE(VersionAcceptsRetryLock("restic 0.14.0 compiled with go1.19.8 on linux/amd64"));
  EXPECT_TRUE(VersionAcceptsRetryLock("restic 0.16.4 compiled with go1.21.6 on linux/amd64"));
  EXPECT_TRUE(VersionAcceptsRetryLock("restic 1.0.0"));
  EXPECT_FALSE(VersionAcceptsRetryLock("garbage"));

  EXPECT_EQ(RedactRepository("rest:https://user:secret@host:8000/repo"),
            "rest:https://user:xxxxx@host:8000/repo");
  EXPECT_EQ(RedactRepository("/srv/backup/repo"), "/srv/backup/repo");
  EXPECT_EQ(RedactRepository("s3:https://s3.example/bucket"), "s3:https://s3.example/bucket");
}

TEST(ResticCommandTest, ExactCommandLinesAndEnvironment) {
  auto fake = std::make_shared<FakeCommander>([](const Command& c) -> Result<std::string> {
    if (c.args == Args{"version"}) return std::string("restic 0.16.4 compiled with go");
    if (c.args[0] == "snapshots") return std::string(R"([{"id":"s1"},{"id":"s2"},{"id":"s3"}])");
    return std::string();
  });
  ::setenv("STEERD_TEST_OVERRIDDEN", "from-process", 1);
  ResticSettings s{"/repo", "pw", {"STEERD_TEST_OVERRIDDEN=from-env", "AWS_KEY=k"}, std::nullopt};
  Restic r(fake, s);
  ASSERT_TRUE(r.Forget(Context::Background(), "tenant=t1", 0));
  ASSERT_TRUE(r.Forget(Context::Background(), "scope=control-db", 12));
  ASSERT_TRUE(r.ForgetAll(Context::Background(), {"t1"}));
  ASSERT_TRUE(r.Prune(Context::Background()));
  ASSERT_TRUE(r.Forget(Context::Background(), "tenant=t1", 3, {.tag = "kind=x", .within = "1d"}));
  // Several tenants: one listing of any of their tags, one forget; none:
  // nothing at all, never the whole repository.
  ASSERT_TRUE(r.ForgetAll(Context::Background(), {"t1", "t2"}));
  ASSERT_TRUE(r.ForgetAll(Context::Background(), {}));
  auto calls = fake->Args();
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0], (Args{"forget", "--retry-lock", "10m", "--tag", "tenant=t1", "--group-by", "",
                            "--keep-within-daily", "30d", "--keep-within-weekly", "1y",
                            "--keep-within-monthly", "1y", "--keep-within-yearly", "1y"}));
  EXPECT_EQ(calls[1][12], "12y");
  EXPECT_EQ(calls[1][14], "12y");
  EXPECT_EQ(calls[2], (Args{"snapshots", "--retry-lock", "10m", "--json", "--tag", "tenant=t1"}));
  EXPECT_EQ(calls[3], (Args{"forget", "--retry-lock", "10m", "s1", "s2", "s3"}));
  EXPECT_EQ(calls[4], (Args{"prune", "--retry-lock", "10m"}));
  EXPECT_EQ(Args(calls[5].begin() + 15, calls[5].end()),
            (Args{"--keep-tag", "kind=x", "--keep-within", "1d"}));
  EXPECT_EQ(calls[6], (Args{"snapshots", "--retry-lock", "10m", "--json", "--tag", "tenant=t1",
                            "--tag", "tenant=t2"}));
  EXPECT_EQ(calls[7], (Args{"forget", "--retry-lock", "10m", "s1", "s2", "s3"}));

  // The version is asked once; the environment is the process's, then the
  // extras, then the repository pair, later names winning in place.
  auto all = fake->Calls();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const Command& c) { return c.args == Args{"version"}; }),
            1);
  const auto& env = *all.back().env;
  EXPECT_THAT(env, ::testing::Contains("STEERD_TEST_OVERRIDDEN=from-env"));
  EXPECT_THAT(env, ::testing::Not(::testing::Contains("STEERD_TEST_OVERRIDDEN=from-process")));
  EXPECT_EQ(env[env.size() - 2], "RESTIC_REPOSITORY=/repo");
  EXPECT_EQ(env.back(), "RESTIC_PASSWORD=pw");
  for (const auto& c : all) {
    for (const auto& a : c.args) EXPECT_EQ(a.find("pw"), std::string::npos);
  }
}

TEST(ResticCommandTest, RetryLockOnlyForUpkeepAndWithinARequestsBound) {
  auto fake = std::make_shared<FakeCommander>([](const Command& c) -> Result<std::string> {
    if (c.args == Args{"version"}) return std::string("restic 0.16.4 compiled with go");
    if (c.args[0] == "ls") {
      return std::string(R"({"struct_type":"snapshot","id":"abc"})"
                         "\n"
                         R"({"name":"backup.zip","type":"file","path":"/s/backup.zip","size":5})");
    }
    if (c.args[0] == "backup") {
      return std::string(R"({"message_type":"summary","snapshot_id":"abc"})");
    }
    if (c.args[0] == "snapshots") return std::string("[]");
    return std::string();
  });
  Restic r(fake, ResticSettings{"/repo", "pw", {}, std::nullopt});
  const auto ctx = Context::Background();
  const auto sink = [](std::string_view) { return Status{}; };
  // Well inside a whole second, so the bound reads as 20 s whatever the
  // time between here and the command.
  const LockWait request =
      LockWait::Until(std::chrono::steady_clock::now() + std::chrono::milliseconds(19'500));
  ASSERT_TRUE(r.Backup(ctx, {"/s/backup.zip"}, {"tenant=t1"}));
  ASSERT_TRUE(r.Restore(ctx, "abc", "/target"));
  ASSERT_TRUE(r.DumpFile(ctx, "abc", "backup.zip", sink));
  ASSERT_TRUE(r.DumpFile(ctx, "abc", "backup.zip", sink, request));
  ASSERT_TRUE(r.Backup(ctx, {"/s/backup.zip"}, {"tenant=t1"}, request));
  ASSERT_TRUE(r.Snapshots(ctx, "tenant=t1", request));
  EXPECT_THAT(
      fake->Args(),
      ElementsAre(
          Args{"backup", "/s/backup.zip", "--tag", "tenant=t1", "--json"},
          Args{"restore", "abc", "--target", "/target"}, Args{"ls", "--json", "abc"},
          Args{"dump", "abc", "/s/backup.zip"}, Args{"ls", "--retry-lock", "20s", "--json", "abc"},
          Args{"dump", "--retry-lock", "20s", "abc", "/s/backup.zip"},
          Args{"backup", "--retry-lock", "20s", "/s/backup.zip", "--tag", "tenant=t1", "--json"},
          Args{"snapshots", "--retry-lock", "20s", "--json", "--tag", "tenant=t1"}));
}

TEST(ResticCommandTest, OldResticRunsWithoutRetryLockAndEmptyListingForgetsNothing) {
  auto fake = std::make_shared<FakeCommander>([](const Command& c) -> Result<std::string> {
    if (c.args == Args{"version"}) return std::string("restic 0.14.0 compiled with go1.19.8");
    if (c.args[0] == "snapshots") return std::string("[]");
    return std::string();
  });
  Restic r(fake, ResticSettings{"/repo", "pw", {}, std::nullopt});
  ASSERT_TRUE(r.ForgetAll(Context::Background(), {"t9"}));
  ASSERT_TRUE(r.Prune(Context::Background()));
  EXPECT_THAT(fake->Args(),
              ElementsAre(Args{"snapshots", "--json", "--tag", "tenant=t9"}, Args{"prune"}));
}

// restic asks "is there a repository" of one it cannot reach too: only
// where nothing was ever stored (or nobody says) is one created.
TEST(ResticCommandTest, EnsureRepositoryCreatesOnlyWhenTheProbeSaysNoneAndNothingWasStored) {
  const std::string none =
      "Fatal: unable to open config file: Is there a repository at the following location?";
  using Stored = std::function<Result<bool>()>;
  struct Case {
    std::string probe_error;
    Stored stored;
    std::vector<Args> want_calls;
    std::string want_error;  // empty: created or found
  };
  std::vector<Case> cases = {
      {"", [] { return true; }, {{"cat", "config"}}, ""},
      {none, nullptr, {{"cat", "config"}, {"init"}}, ""},
      {none, [] { return false; }, {{"cat", "config"}, {"init"}}, ""},
      {none, [] { return true; }, {{"cat", "config"}}, "not creating a new one"},
      {none,
       [] { return Result<bool>(Fail("database away")); },
       {{"cat", "config"}},
       "database away"},
      {"Fatal: wrong password or no key found", nullptr, {{"cat", "config"}}, "wrong password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe_error + " / " + c.want_error);
    auto fake = std::make_shared<FakeCommander>([&](const Command& cmd) -> Result<std::string> {
      if (cmd.args[0] == "cat" && !c.probe_error.empty()) return Fail(c.probe_error);
      return std::string();
    });
    Restic r(fake, ResticSettings{"/repo", "pw", {}, false});
    auto ensured = r.EnsureRepository(Context::Background(), c.stored);
    if (c.want_error.empty()) {
      ASSERT_TRUE(ensured) << ensured.error().Message();
      ASSERT_TRUE(r.EnsureRepository(Context::Background(), c.stored));  // remembered
    } else {
      ASSERT_FALSE(ensured);
      EXPECT_THAT(ensured.error().Message(), HasSubstr(c.want_error));
    }
    EXPECT_EQ(fake->Args(), c.want_calls);
  }
}

class ResticRealTest : public ::testing::Test {
 protected:
  Scratch scratch_;
  std::shared_ptr<Restic> restic_ =
      std::make_shared<Restic>(std::make_shared<ExecCommander>(), scratch_.Repo());
  Context ctx_ = Context::Background();

  // Lists the snapshots' short ids of one tag.
  std::vector<std::string> Snapshots(const std::string& tag) {
    auto out = restic_->Run(ctx_, {"snapshots", "--json", "--tag", tag});
    EXPECT_TRUE(out) << out.error().Message();
    std::vector<std::string> ids;
    for (const auto& s : nlohmann::json::parse(*out)) ids.push_back(s["id"]);
    return ids;
  }
};

TEST_F(ResticRealTest, InitialisesBacksUpDumpsAndForgets) {
  std::vector<std::string> logged;
  SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
  ASSERT_TRUE(restic_->EnsureRepository(ctx_));
  ASSERT_TRUE(restic_->EnsureRepository(ctx_));
  SetLogSink(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0],
              HasSubstr("backup: initialized restic repository " + scratch_.Repo().repository));

  ASSERT_TRUE(WritePrivateFile(scratch_.Path("backup.zip"), "archive bytes"));
  ASSERT_TRUE(WritePrivateFile(scratch_.Path("other"), "x"));
  auto sum = restic_->Backup(ctx_, {scratch_.Path("backup.zip"), scratch_.Path("other")},
                             {"tenant=t1", "slug=acme", "kind=manual"});
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_FALSE(sum->snapshot_id.empty());
  EXPECT_EQ(sum->bytes_processed, 14);

  std::string got;
  ASSERT_TRUE(restic_->DumpFile(ctx_, sum->snapshot_id, "backup.zip", [&](std::string_view c) {
    got.append(c);
    return Status{};
  }));
  EXPECT_EQ(got, "archive bytes");
  auto file = restic_->SnapshotFile(ctx_, sum->snapshot_id, "backup.zip");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->path, scratch_.Path("backup.zip"));
  EXPECT_EQ(file->size, 13);
  auto none = restic_->SnapshotFile(ctx_, sum->snapshot_id, "zip");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().IsSentinel(ErrNoArchive()));
  EXPECT_EQ(none.error().Message(),
            "no archive to read: snapshot " + sum->snapshot_id + " holds no zip");

  ASSERT_TRUE(restic_->Backup(ctx_, {scratch_.Path("other")}, {"tenant=t2"}));
  ASSERT_TRUE(restic_->Backup(ctx_, {scratch_.Path("other")}, {"tenant=t3"}));
  ASSERT_TRUE(restic_->ForgetAll(ctx_, {"t1", "t3"}));
  EXPECT_TRUE(Snapshots("tenant=t1").empty());
  EXPECT_TRUE(Snapshots("tenant=t3").empty());
  EXPECT_EQ(Snapshots("tenant=t2").size(), 1u);
  // The retention keeps one snapshot of today; the older one of the day goes.
  ASSERT_TRUE(restic_->Backup(ctx_, {scratch_.Path("backup.zip")}, {"tenant=t2"}));
  ASSERT_TRUE(restic_->Forget(ctx_, "tenant=t2", 1));
  EXPECT_EQ(Snapshots("tenant=t2").size(), 1u);
  ASSERT_TRUE(restic_->Prune(ctx_));
}

TEST_F(ResticRealTest, ACancelledRunRemovesItsOwnLock) {
  ASSERT_TRUE(restic_->EnsureRepository(ctx_));
  // Large enough that restic is still at work when its lock shows.
  {
    auto f = CreatePrivate(scratch_.Path("big"));
    ASSERT_TRUE(f);
    std::mt19937_64 bits(7);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 192; ++i) {
      for (size_t k = 0; k < chunk.size(); k += 8) {
        const uint64_t v = bits();
        std::memcpy(chunk.data() + k, &v, 8);
      }
      ASSERT_TRUE(f->WriteAll(chunk));
    }
    ASSERT_TRUE(f->Close());
  }
  const std::string repo = scratch_.Repo().repository;
  auto ctx = Context::WithCancel(ctx_);
  std::thread canceller([&] {
    while (backuptest::LockCount(repo) == 0 && !ctx.Done()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A lock restic is still writing is not yet its own to remove; that
    // moment is what the stale-lock clearing is for.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto r = restic_->Backup(ctx, {scratch_.Path("big")}, {"tenant=t1"});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().Message();
  EXPECT_EQ(backuptest::LockCount(repo), 0);
  // Nothing holds the repository: an exclusive command runs.
  EXPECT_TRUE(restic_->Forget(ctx_, "tenant=t1", 1));
}

TEST_F(ResticRealTest, UnlockRemovesTheLocksOfDeadProcessesOnly) {
  ASSERT_TRUE(restic_->Unlock(ctx_));  // no repository yet: nothing to unlock
  ASSERT_TRUE(restic_->EnsureRepository(ctx_));
  const std::string repo = scratch_.Repo().repository;
  auto live = backuptest::ResticLockHolder::Start(scratch_.Repo(), false);
  ASSERT_TRUE(live) << live.error().Message();
  auto dead = backuptest::ResticLockHolder::Start(scratch_.Repo(), false);
  ASSERT_TRUE(dead) << dead.error().Message();
  (*dead)->Kill();
  ASSERT_EQ(backuptest::LockCount(repo), 2);
  // Both locks are seconds old, far younger than restic's staleness age.
  ASSERT_TRUE(restic_->Unlock(ctx_));
  EXPECT_EQ(backuptest::LockCount(repo), 1) << "the live process keeps its lock";
  (*live)->Release();
  EXPECT_EQ(backuptest::LockCount(repo), 0);

  // A dead process's exclusive lock blocks every command until it is gone.
  auto exclusive = backuptest::ResticLockHolder::Start(scratch_.Repo(), true);
  ASSERT_TRUE(exclusive) << exclusive.error().Message();
  (*exclusive)->Kill();
  auto blocked = restic_->Run(ctx_, {"snapshots", "--json"});
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Message(), HasSubstr("repository is already locked exclusively"));
  ASSERT_TRUE(restic_->Unlock(ctx_));
  EXPECT_TRUE(restic_->Snapshots(ctx_, ""));
}

TEST_F(ResticRealTest, CommandsWaitForALiveLockAndClearADeadOne) {
  ASSERT_TRUE(restic_->EnsureRepository(ctx_));
  ASSERT_TRUE(WritePrivateFile(scratch_.Path("backup.zip"), "archive bytes"));
  auto sum = restic_->Backup(ctx_, {scratch_.Path("backup.zip")}, {"tenant=t1"});
  ASSERT_TRUE(sum) << sum.error().Message();
  auto settings = scratch_.Repo();
  settings.lock_retry = std::chrono::milliseconds(100);
  // Whatever restic is installed, the wait is the wrapper's own retries,
  // which the commander below sees.
  settings.retry_lock = false;
  // Far past the test's own time limit: a command that waits when it
  // should not never returns here.
  settings.lock_wait = std::chrono::hours(1);
  auto seen = std::make_shared<LockSeeingCommander>();
  Restic waiting(seen, settings);
  // A download whose request allows the bound, counted from its start.
  const auto download = [&](std::optional<std::chrono::milliseconds> bound) {
    return [&, bound](std::string* got) {
      const LockWait wait =
          bound ? LockWait::Until(std::chrono::steady_clock::now() + *bound) : LockWait{};
      return waiting.DumpFile(
          ctx_, sum->snapshot_id, "backup.zip",
          [got](std::string_view c) {
            got->append(c);
            return Status{};
          },
          wait);
    };
  };

  // Retention forgets, the repository locked exclusively, while each command
  // runs: where the command should wait it out, until a run of it has found
  // the lock (so it did wait, however slow the machine), else until the
  // command has returned. Repository upkeep waits as long as the settings
  // allow; a command run for a request waits within its bound; any other
  // command (a backup, a restore, a dump of no request) does not wait at
  // all, so work in the background never sits on a lock for minutes.
  struct Case {
    std::string name;
    std::function<Status(std::string* got)> run;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"the listing, upkeep",
       [&](std::string*) -> Status {
         auto listed = waiting.Snapshots(ctx_, "tenant=t1");
         if (!listed) return std::unexpected(listed.error());
         EXPECT_EQ(listed->size(), 1u);
         return {};
       },
       true},
      {"a download within the request's bound", download(std::chrono::seconds(60)), true},
      {"a download past the request's bound", download(std::chrono::milliseconds(500)), false},
      {"a dump of no request", download(std::nullopt), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto live = backuptest::ResticLockHolder::Start(settings, true);
    ASSERT_TRUE(live) << live.error().Message();
    seen->Reset();
    std::atomic<bool> returned{false};
    std::thread release;
    if (c.waits) {
      release = std::thread([&] {
        EXPECT_TRUE(seen->AwaitLockFound(std::chrono::seconds(60)));
        EXPECT_FALSE(returned) << "returned while the repository was held";
        (*live)->Release();
      });
    }
    std::string got;
    auto st = c.run(&got);
    returned = true;
    if (release.joinable()) release.join();
    (*live)->Release();
    if (c.waits) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    // What runs out of its wait says the repository is busy, the sink
    // untouched: restic takes its lock before it writes a byte.
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().IsSentinel(ErrRepositoryBusy())) << st.error().Message();
    EXPECT_TRUE(IsRepositoryLocked(st.error())) << st.error().Message();
    EXPECT_EQ(got, "");
  }

  // A lock whose restic died is cleared rather than waited for, whatever
  // the command.
  settings.lock_wait = std::chrono::milliseconds(0);
  Restic impatient(std::make_shared<ExecCommander>(), settings);
  for (bool listing : {true, false}) {
    auto dead = backuptest::ResticLockHolder::Start(settings, true);
    ASSERT_TRUE(dead) << dead.error().Message();
    (*dead)->Kill();
    if (listing) {
      auto listed = impatient.Snapshots(ctx_, "tenant=t1");
      ASSERT_TRUE(listed) << listed.error().Message();
      EXPECT_EQ(listed->size(), 1u);
    } else {
      std::string got;
      ASSERT_TRUE(impatient.DumpFile(ctx_, sum->snapshot_id, "backup.zip", [&](std::string_view c) {
        got.append(c);
        return Status{};
      }));
      EXPECT_EQ(got, "archive bytes");
    }
  }
}

TEST_F(ResticRealTest, FailuresCarryTheCommandAndResticsMessage) {
  auto r = restic_->Run(ctx_, {"cat", "config"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("restic cat config: exit status 1: "));
  EXPECT_TRUE(IsNoRepository(r.error())) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("test-repository-password"), std::string::npos);
}

}  // namespace
}  // namespace steerd::backup
