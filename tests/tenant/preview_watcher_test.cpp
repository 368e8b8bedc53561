// The preview watcher against a fake package registry and a fake forge on
// loopback, over real rows.

#include "tenant/preview_watcher.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/artifacts/fake_registry.h"
#include "support/forge/fake_branches.h"
#include "support/tenant/pg_fixture.h"

namespace steerd::tenant {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The trailing slash is deliberate input: it is dropped when an image reference is built, giving
// reg.test/own/previews:preview-feat-a, but stays in the key of the stored setting.
constexpr std::string_view kRepo = "reg.test/own/previews/";

// Passes the watcher's branch question on to the fake forge over HTTP, so a test steers the answer
// through forge_.
class ForgeBranchLister final : public BranchLister {
 public:
  explicit ForgeBranchLister(forge::Forgejo forge) : forge_(std::move(forge)) {}
  Result<std::vector<std::string>> ListBranches(const Context& ctx) override {
    return forge_.ListBranches(ctx);
  }

 private:
  forge::Forgejo forge_;
};

// Holds a fully configured watcher whose outside effects are recorded: triggers_ counts the passes
// it asks for and lines_ collects what it logs. Tests publish releases or set branches, call Sync,
// then compare rows, settings and those two records.
class WatcherTest : public testrows::TenantTablesTest {
 protected:
  void SetUp() override {
    TenantTablesTest::SetUp();
    // Known versions live in this table and the base fixture does not name it; one left by an
    // earlier test could make a channel look already seen.
    ASSERT_TRUE(pool_->ExecContext(ctx_, "TRUNCATE control_setting"));
    w_.Releases = forge::GenericPackages{
        .base_url = registry_.base_url(), .owner = "own", .package = "previews"};
    w_.Repository = std::string(kRepo);
    w_.Branches = std::make_shared<ForgeBranchLister>(
        forge::Forgejo{.base_url = forge_.base_url(), .repository = "own/app"});
    w_.DB = pool_;
    w_.Q = db::New(*pool_);
    w_.Tenants = std::make_shared<Service>(pool_, db::New(*pool_), "example.test");
    // Reports the pass as accepted, so the count is the number of times Sync asked for one.
    w_.Trigger = [this] {
      triggers_++;
      return true;
    };
    w_.Logger = [this](std::string_view l) { lines_.emplace_back(l); };
    // Remembers the decisions already logged from one Sync to the next and holds repeats back. A
    // test that wants them logged again puts a new object here.
    w_.Decisions = std::make_shared<KeyedRepeatCollapse>();
  }

  void Publish(const std::string& version) {
    registry_.PublishRelease("own", "previews", version, "archive of " + version);
  }
  Status Sync() { return w_.Sync(ctx_); }
  db::Tenant Tenant(const std::string& slug) {
    // A missing tenant is recorded as a failure and an empty row returned, so a test that expects
    // absence must query directly instead.
    auto t = w_.Q->tenants.GetTenantBySlug(ctx_, slug);
    EXPECT_TRUE(t) << slug << ": " << t.error().Message();
    return t ? *t : db::Tenant{};
  }
  std::string Setting(const std::string& channel) {
    // For preview-feat-a the key is packages.preview.reg.test/own/previews/.preview-feat-a. A
    // setting that is absent and one that could not be read both come back as an empty string.
    auto s = w_.Q->settings.GetControlSetting(
        ctx_, "packages.preview." + std::string(kRepo) + "." + channel);
    return s ? s->Value : "";
  }
  std::vector<std::string> Lines(std::string_view part) {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void Exec(const std::string& sql, const std::string& id) {
    // A failure here ends only this helper; the calling test is marked failed but runs on.
    ASSERT_TRUE(pool_->ExecContext(ctx_, sql, dbx::Args(id)));
  }

  testing::FakeRegistry registry_;
  testing::FakeBranches forge_{"own", "app"};
  PreviewWatcher w_;
  int triggers_ = 0;
  std::vector<std::string> lines_;
};

TEST_F(WatcherTest, PublishedChannelsBecomePreviews) {
  // Four releases but one preview. The channel is the version without its last two parts, and the
  // slug is what follows "preview-", so this one gives feat-a.
  Publish("preview-feat-a-1700000000-abc1234");
  Publish("preview--1700000000-abc1234");        // exactly the prefix
  Publish("preview-Feat_B-1700000000-abc1234");  // not a slug of its own
  Publish("stable-1700000000-abc1234");          // another prefix
  ASSERT_TRUE(Sync());
  EXPECT_EQ(triggers_, 1);
  auto a = Tenant("feat-a");
  EXPECT_EQ(a.Kind, "preview");
  EXPECT_EQ(a.Branch, "feat-a");
  EXPECT_EQ(a.State, "provisioning");
  // The image names the channel and not the version, so it stays the same from push to push. Which
  // version was last handled is told only by the setting.
  EXPECT_EQ(w_.Q->deployments.GetDeploymentByTenant(ctx_, a.ID)->DesiredImage,
            "reg.test/own/previews:preview-feat-a");
  EXPECT_EQ(Setting("preview-feat-a"), "preview-feat-a-1700000000-abc1234");
  EXPECT_EQ(w_.Tenants->List(ctx_, std::nullopt, 10, 0)->Total, 1);
  EXPECT_THAT(lines_,
              ::testing::Contains(
                  "packages: discovered preview feat-a at preview-feat-a-1700000000-abc1234"));
  // Three releases are passed over, but only one of them is worth a log line.
  EXPECT_EQ(Lines("is skipped").size(), 1u);

  // The same version again: nothing written, nothing logged, no pass.
  Exec("UPDATE tenant SET state = 'active' WHERE id = $1", a.ID);
  lines_.clear();
  ASSERT_TRUE(Sync());
  EXPECT_EQ(triggers_, 1);
  EXPECT_TRUE(Lines("discovered").empty());
  EXPECT_EQ(Tenant("feat-a").State, "active");

  // A new version of an archived preview brings it back with its marks
  // cleared.
  Exec("UPDATE tenant SET state = 'archived' WHERE id = $1", a.ID);
  Exec("UPDATE tenant SET preview_absent_since = 5, preview_derouted_at = 6 WHERE id = $1", a.ID);
  // Same channel with a later number and another hash, so the stored version no longer matches.
  Publish("preview-feat-a-1700000100-def5678");
  ASSERT_TRUE(Sync());
  EXPECT_EQ(triggers_, 2);
  a = Tenant("feat-a");
  EXPECT_EQ(a.State, "provisioning");
  EXPECT_EQ(a.PreviewAbsentSince, std::nullopt);
  EXPECT_EQ(a.PreviewDeroutedAt, std::nullopt);
  EXPECT_EQ(Setting("preview-feat-a"), "preview-feat-a-1700000100-def5678");
  EXPECT_EQ(w_.Q->deployments.GetDeploymentByTenant(ctx_, a.ID)->DesiredImage,
            "reg.test/own/previews:preview-feat-a");

  // A preview deleted meanwhile comes back although its version is known.
  ASSERT_TRUE(w_.Tenants->DeletePreviewByBranch(ctx_, "feat-a"));
  // Deleting only archives the preview, so the rows are removed as well. The settings are not
  // named here and the version stays known, which means the missing tenant alone must bring it
  // back.
  ASSERT_TRUE(pool_->ExecContext(ctx_, "TRUNCATE tenant, backup, managed_workload CASCADE"));
  ASSERT_TRUE(Sync());
  EXPECT_EQ(Tenant("feat-a").State, "provisioning");
}

// One channel that cannot be read does not hold the others up.
TEST_F(WatcherTest, AFailingChannelIsSkipped) {
  // The version is listed but its checksum cannot be read, which fails this channel alone.
  registry_.ListOnly("own", "previews", "preview-aaa-1700000000-abc1234");  // no checksum file
  Publish("preview-bbb-1700000000-abc1234");
  Status st = Sync();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              HasSubstr("preview channel preview-aaa: read release checksum"));
  // Sync returns the error and yet has done the work of the other channel, including the request
  // for a pass.
  EXPECT_EQ(Tenant("bbb").State, "provisioning");
  EXPECT_EQ(triggers_, 1);
  // No version is recorded for the failed channel, so it does not count as handled.
  EXPECT_EQ(Setting("preview-aaa"), "");

  // An unusable image repository never reaches the tenant service.
  w_.Repository = "reg.test/Own Previews";
  Publish("preview-ccc-1700000000-abc1234");
  st = Sync();
  ASSERT_FALSE(st);
  EXPECT_THAT(
      st.error().Message(),
      HasSubstr("preview image reference \"reg.test/Own Previews:preview-ccc\" is not valid"));
  auto c = w_.Q->tenants.GetTenantBySlug(ctx_, "ccc");
  EXPECT_FALSE(c);
}

TEST_F(WatcherTest, VanishedPreviewsAreObserved) {
  // Keeps the listing from being empty, in which case nothing would be observed at all.
  Publish("stable-1700000000-abc1234");
  Publish("preview-back-1700000000-abc1234");
  struct Row {
    std::string slug;
    bool marked;
  };
  std::map<std::string, std::string> ids;
  // Four cases: two with a living branch, marked and not, one with neither tag nor branch, and one
  // marked whose tag is there. Only "gone" may end up marked.
  for (const Row& r : std::vector<Row>{
           {"alive-marked", true}, {"alive", false}, {"gone", false}, {"back", true}}) {
    auto v = w_.Tenants->UpsertPreview(ctx_, r.slug, "img:1");
    ASSERT_TRUE(v) << v.error().Message();
    ids[r.slug] = v->Tenant.ID;
    if (r.marked) {
      Exec("UPDATE tenant SET preview_absent_since = 5, preview_derouted_at = 6 WHERE id = $1",
           v->Tenant.ID);
    }
  }
  // "Alive" has to match the slug "alive", so branches are compared in their slug form and not by
  // their raw names.
  forge_.SetBranches({"main", "Alive", "alive-marked"});
  // The watcher knows "back" already: only the observation acts.
  ASSERT_TRUE(w_.Q->settings.UpsertControlSetting(
      ctx_, {"packages.preview." + std::string(kRepo) + ".preview-back",
             "preview-back-1700000000-abc1234", 1, 1}));

  ASSERT_TRUE(Sync());
  // Three rows change, two cleared and one marked, but they share a single request for a pass.
  EXPECT_EQ(triggers_, 1);
  auto gone = Tenant("gone");
  ASSERT_TRUE(gone.PreviewAbsentSince.has_value());
  for (const char* slug : {"alive-marked", "alive", "back"}) {
    EXPECT_EQ(Tenant(slug).PreviewAbsentSince, std::nullopt) << slug;
    EXPECT_EQ(Tenant(slug).PreviewDeroutedAt, std::nullopt) << slug;
  }
  // The order of the decisions is left open. A living branch is enough to keep a preview without a
  // tag, and a tag is enough without a branch.
  EXPECT_THAT(Lines("decision="),
              ::testing::UnorderedElementsAre(
                  "preview_retirement slug=\"alive-marked\" decision=keep "
                  "reason=tag_missing_branch_alive",
                  "preview_retirement slug=\"alive\" decision=keep reason=tag_missing_branch_alive",
                  fmt::format("preview_retirement slug=\"gone\" decision=pending "
                              "reason=tag_and_branch_absent absence_started_at={}",
                              *gone.PreviewAbsentSince),
                  "preview_retirement slug=\"back\" decision=keep reason=tag_present"));

  // Later polls change nothing: the absence keeps its start and is reported
  // steady, repeats are held back, no pass is asked for.
  lines_.clear();
  ASSERT_TRUE(Sync());
  ASSERT_TRUE(Sync());
  EXPECT_EQ(triggers_, 1);
  EXPECT_EQ(Tenant("gone").PreviewAbsentSince, gone.PreviewAbsentSince);
  // Two polls leave one line. The reason changes from absent to still absent, which makes it a new
  // decision once; the second poll repeats it and is held back, as are the unchanged keep
  // decisions.
  EXPECT_THAT(Lines("decision="),
              ElementsAre(fmt::format("preview_retirement slug=\"gone\" decision=pending "
                                      "reason=tag_and_branch_still_absent absence_started_at={}",
                                      *gone.PreviewAbsentSince)));

  // Without the forge's word nothing is marked or cleared.
  forge_.FailNext(1, 500, "down");
  // Starts with no remembered decisions, so that what this poll decides is logged whatever was
  // reported before.
  w_.Decisions = std::make_shared<KeyedRepeatCollapse>();
  // The failing forge does not fail the Sync; its error shows up only in the decision line, and
  // the mark on "gone" keeps its value.
  ASSERT_TRUE(Sync());
  EXPECT_EQ(Tenant("gone").PreviewAbsentSince, gone.PreviewAbsentSince);
  EXPECT_THAT(Lines("slug=\"alive\""),
              ElementsAre("preview_retirement slug=\"alive\" decision=keep "
                          "reason=branch_list_error error=\"list forgejo branches: 500 Internal "
                          "Server Error: down\""));
}

TEST_F(WatcherTest, EmptyRegistryDecidesNothing) {
  auto v = w_.Tenants->UpsertPreview(ctx_, "quiet", "img:1");
  ASSERT_TRUE(v);
  // Nothing is published, and an empty listing is not taken to mean that the previews are gone. A
  // registry in trouble would otherwise start the retirement of them all.
  ASSERT_TRUE(Sync());
  ASSERT_TRUE(Sync());
  EXPECT_EQ(Tenant("quiet").PreviewAbsentSince, std::nullopt);
  // The slug is empty because the decision concerns the whole listing and no single preview. The
  // second Sync repeats it and adds no line.
  EXPECT_THAT(lines_, ElementsAre("preview_retirement slug=\"\" decision=keep "
                                  "reason=empty_registry_listing"));
  EXPECT_EQ(triggers_, 0);
  // The decision falls before the branches are asked for, so the forge sees no request.
  EXPECT_TRUE(forge_.requests().empty());
}

TEST_F(WatcherTest, RefusesAnIncompleteConfiguration) {
  // A copy, so taking parts away leaves the fixture's watcher whole. It is made again below to
  // test one gap at a time.
  PreviewWatcher bare = w_;
  bare.Tenants.reset();
  EXPECT_EQ(bare.Sync(ctx_).error().Message(), "preview watcher is not fully configured");
  bare = w_;
  // A blank address counts as none.
  bare.Releases.base_url = " ";
  EXPECT_EQ(bare.Sync(ctx_).error().Message(), "preview watcher has no release source");
}

TEST(PollJob, OneAttemptOnePollAtATime) {
  // With a single attempt a failed poll is not retried by the queue; the next periodic one takes
  // its place. Being unique by kind keeps polls from piling up.
  auto opts = PollArgs{}.InsertOpts();
  EXPECT_EQ(opts.queue, "default");
  EXPECT_EQ(opts.max_attempts, 1);
  EXPECT_EQ(opts.unique, jobs::UniqueBy::kKind);
  // The poll has no arguments, but its payload must still be a JSON object: "{}" passes and "[]"
  // does not.
  EXPECT_TRUE(PollArgs::FromJSON("{}"));
  EXPECT_FALSE(PollArgs::FromJSON("[]"));
  PreviewWatcher w;
  auto job = w.PeriodicJob();
  EXPECT_EQ(job.interval, std::chrono::seconds(30));
  EXPECT_TRUE(job.run_on_start);
  EXPECT_EQ(job.make().kind, "release_poll");
  // The interval is read when the job is built, so a change has to come before the call to
  // PeriodicJob.
  w.Interval = std::chrono::seconds(5);
  EXPECT_EQ(w.PeriodicJob().interval, std::chrono::seconds(5));
  // No collapse was set on w here, yet the worker's watcher has one, without which repeated
  // decisions could not be held back.
  EXPECT_TRUE(w.Worker()->watcher().Decisions);
}

TEST(ImageReference, StrictGrammar) {
  // A repository and a tag are both required, and "a:b" is the shortest form. A colon followed by
  // digits and a slash is a port, as in reg.test:5000, and the tag may hold capitals while the
  // repository may not.
  for (const char* ok : {"reg.test/own/previews:preview-feat-a", "reg.test:5000/own/p:t",
                         "own/previews:preview-x", "localhost/a__b/c:T_1.2", "a:b"}) {
    EXPECT_TRUE(ValidImageReference(ok)) << ok;
  }
  // Some of these differ from a good reference by one character: a leading hyphen, a doubled
  // slash, a port that is no number, or a newline at the end. The last one breaks no character
  // rule; its tag is only too long.
  for (const char* bad :
       {"", "a", "a:", "reg.test/own/previews/:x", "reg.test/Own/p:x", "reg.test/own p:x",
        "reg.test/own/p:-x", "reg.test/own/p:x y", "reg.test/own//p:x", "-reg.test/p:x",
        "reg.test:port/p:x", "reg.test/own/p:x;rm", "reg.test/own/p:x\n", "own/p-:x",
        "reg.test/own/p:"
        "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
        "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}) {
    EXPECT_FALSE(ValidImageReference(bad)) << bad;
  }
}

}  // namespace
}  // namespace steerd::tenant
