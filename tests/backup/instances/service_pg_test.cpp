/*
 * Checks the service that boots copies of a tenant from one of its backups, run against real
 * control tables. The fixture stores a source tenant with one completed backup; each service test
 * then builds a service over those tables with its own limits, a clock the test can move and a
 * trigger that only counts. No worker acts on that trigger, so a copy stays in provisioning until
 * a test writes another state by SQL, playing the worker's part. Outcomes are read both from the
 * service's answers and from the rows left behind. The last test needs no database and pins down
 * the label and state rules the others lean on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "backup/instances/service.h"
#include "core/id.h"
#include "core/tenant_state.h"
#include "crypto/encoding.h"
#include "support/tenant/pg_fixture.h"
#include "support/tenant/rows.h"

namespace steerd::backup::instances {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

constexpr char kKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Gives every tenant the same key, whatever id is asked for. That is enough here because the tests
// read a token's payload and never verify its signature.
class FixedKeys final : public SigningKeys {
 public:
  Result<std::string> AccessSigningKey(const Context&, const std::string&) override {
    return std::string(kKey);
  }
};

// Cuts out the part between the first and second dot, which in a JWT holds the claims, and parses
// it. If decoding fails the result is a null JSON value, so the claim checks that follow fail
// instead of passing by accident.
nlohmann::json Payload(const std::string& token) {
  auto d1 = token.find('.');
  auto d2 = token.find('.', d1 + 1);
  auto raw = crypto::Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
  return raw ? nlohmann::json::parse(*raw) : nlohmann::json();
}

class InstanceServiceTest : public testrows::TenantTablesTest {
 protected:
  void SetUp() override {
    TenantTablesTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // lines below would go on to use a pool that may not be there.
    if (HasFatalFailure()) return;
    q_ = std::make_unique<db::Queries>(*pool_);
    auto src = testrows::Tenant(*pool_, "acme");
    ASSERT_TRUE(src);
    source_ = *src;
    // The source needs these rows: a copy takes its release from the source's deployment, and a
    // tenant without one is refused, as the "no deployment" case below shows.
    ASSERT_TRUE(testrows::Dependants(*pool_, source_, "acme"));
    backup_ = FinishedBackup(source_, "ok", "abc123");
  }

  // Inserts a backup row directly, so a test can build combinations such as status "ok" with no
  // finish time. With finished set to false, finished_at is NULL whatever the status says. The
  // insert is checked with EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  std::string FinishedBackup(const std::string& tenant, const std::string& status,
                             const std::string& ref, bool finished = true) {
    const std::string id = NewID();
    EXPECT_TRUE(pool_->ExecContext(
        ctx_,
        "INSERT INTO backup (id, tenant_id, snapshot_ref, kind, started_at, finished_at, status, "
        "created_at) VALUES ($1, $2, $3, 'manual', 1, $4, $5, 1)",
        dbx::Args(id, tenant, ref, finished ? std::optional<int64_t>(kFinished) : std::nullopt,
                  status)));
    return id;
  }

  // Limits and keys are fixed when a service is built, so a test wanting others makes a new one.
  // The lambdas hold the fixture by pointer and read now_ at each call: moving now_ later also
  // moves the clock of a service already made. With keys false, the service has no key source and
  // refuses import trials.
  Service Make(Limits limits = {}, bool keys = true) {
    Service::Settings s;
    s.base_host = "example.test";
    s.public_https_port = "8443";
    s.limits = limits;
    if (keys) s.keys = std::make_shared<FixedKeys>();
    s.trigger = [this] {
      ++kicks_;
      return true;
    };
    s.now = [this] { return now_; };
    return Service(pool_, *q_, s);
  }

  void SetState(const std::string& tenant, const std::string& state) {
    ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE tenant SET state = $2 WHERE id = $1",
                                   dbx::Args(tenant, state)));
  }

  // A failed query is reported and returns -1, which no real row count can equal.
  int64_t Count(std::string_view table, std::string_view column, const std::string& value) {
    auto n = testrows::Count(*pool_, table, column, value);
    EXPECT_TRUE(n);
    return n.value_or(-1);
  }

  // 2026-03-01 23:59:30 UTC: the stamp keeps the UTC date.
  static constexpr int64_t kFinished = 1772409570000;
  std::unique_ptr<db::Queries> q_;
  std::string source_, backup_;
  std::atomic<int> kicks_{0};
  // Starts at the real time and then moves only when a test changes it, so differences between
  // token times are exact.
  Clock::time_point now_ = Clock::now();
};

TEST_F(InstanceServiceTest, AViewAndTrialsAreRecordedAsCopyTenantsAndAPassIsAsked) {
  Service svc = Make();
  auto view = svc.Create(ctx_, source_, backup_, "");
  ASSERT_TRUE(view) << view.error().Message();
  const Instance& v = view->first;
  EXPECT_EQ(v.Purpose, "view");
  // A view's label follows entirely from the source's slug, the backup's finish time and its id,
  // so the test can compute it. Trials cannot be predicted this way, as two of the same backup
  // must differ.
  EXPECT_EQ(v.Slug, Label("acme", kFinished, backup_));
  EXPECT_THAT(v.Slug, ::testing::StartsWith("acme-20260301-2359-"));
  EXPECT_EQ(v.Host, v.Slug + ".bak.example.test");
  EXPECT_EQ(v.URL, "https://" + v.Host + ":8443");
  EXPECT_EQ(v.State, "starting");
  EXPECT_TRUE(view->second.Token.empty());
  EXPECT_EQ(kicks_, 1);

  auto copy = q_->tenants.GetTenant(ctx_, v.TenantID);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Kind, "snapshot");
  EXPECT_EQ(copy->State, "provisioning");
  EXPECT_EQ(copy->HostingKind, "hosted");
  EXPECT_EQ(copy->DisplayName, "acme 20260301-2359");
  auto dep = q_->deployments.GetDeploymentByTenant(ctx_, v.TenantID);
  ASSERT_TRUE(dep);
  EXPECT_EQ(dep->DesiredImage, "img:1");
  EXPECT_EQ(dep->ReleaseChannel, "snapshot");
  EXPECT_EQ(Count("tenant_auth", "tenant_id", v.TenantID), 1);

  // One view per backup, even one being torn down; the purpose is exact.
  SetState(v.TenantID, "archived");
  auto again = svc.Create(ctx_, source_, backup_, "view");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "conflict: that backup already has an instance");
  auto upper = svc.Create(ctx_, source_, backup_, "View");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message(), "validation failed: unknown purpose \"View\"");

  // Trials: each its own label; the token lives 30 minutes, or what is left.
  auto t1 = svc.Create(ctx_, source_, backup_, "import");
  auto t2 = svc.Create(ctx_, source_, backup_, "import");
  ASSERT_TRUE(t1 && t2);
  EXPECT_NE(t1->first.Slug, t2->first.Slug);
  auto p = Payload(t1->second.Token);
  EXPECT_EQ(p["sub"], "urn:vyr:service:import");
  EXPECT_EQ(p["jti"], "control-import");
  EXPECT_EQ(p["claims"], nlohmann::json({"projects:write", "worktime:write", "people:write",
                                         "finance:write", "settings:write"}));
  EXPECT_EQ(p["exp"].get<int64_t>() - p["iat"].get<int64_t>(), 1800);
  // Moves the clock on by 23 h 50 min. The trial has 24 hours in all, so 10 minutes remain, and
  // the token minted by the reset must last 600 seconds, not the usual 1800.
  now_ += std::chrono::hours(24) - std::chrono::minutes(10);
  // Only a ready trial can be reset, and no worker is here to bring it up.
  SetState(t1->first.TenantID, "active");
  auto reset = svc.Reset(ctx_, source_, t1->first.TenantID);
  ASSERT_TRUE(reset) << reset.error().Message();
  auto short_lived = Payload(reset->second.Token);
  EXPECT_EQ(short_lived["exp"].get<int64_t>() - short_lived["iat"].get<int64_t>(), 600);
  EXPECT_EQ(reset->first.State, "starting");
  auto moved = q_->tenants.GetTenant(ctx_, t1->first.TenantID);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->State, "provisioning");

  auto listed = svc.List(ctx_, source_);
  ASSERT_TRUE(listed);
  // The view and the two trials: the archived view is still listed.
  EXPECT_EQ(listed->size(), 3u);
  // One for the view, two for the trials and one for the reset. The two refused creations asked
  // for no pass.
  EXPECT_EQ(kicks_, 4);
}

TEST_F(InstanceServiceTest, RefusedCreationsWriteNothing) {
  auto other = testrows::Tenant(*pool_, "other");
  ASSERT_TRUE(other);
  const std::string foreign = FinishedBackup(*other, "ok", "def456");
  const std::string running = FinishedBackup(source_, "running", "", false);
  // This one has both a finish time and a snapshot reference, so its status alone is what refuses
  // it. The next is the reverse: status "ok", but no finish time.
  const std::string failed = FinishedBackup(source_, "failed", "abc");
  const std::string unfinished = FinishedBackup(source_, "ok", "abc", false);
  const std::string forgotten = FinishedBackup(source_, "ok", "abc");
  ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE backup SET forgotten_at = 5 WHERE id = $1",
                                 dbx::Args(forgotten)));
  // Serves two purposes: it is the source in the "copy source" case, and it is the one instance
  // already counted in the "per source" and "fleet" cases, hence their "1 of 1".
  auto copy = testrows::Copy(*pool_, "acme-copy", source_, backup_);
  ASSERT_TRUE(copy);
  auto bare = testrows::Tenant(*pool_, "bare");
  ASSERT_TRUE(bare);
  const std::string bare_backup = FinishedBackup(*bare, "ok", "abc");

  struct Case {
    std::string name, source, backup, purpose;
    Limits limits;
    bool keys;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"foreign backup", source_, foreign, "view", {}, true, "not found: backup " + foreign},
      {"no backup", source_, "nope", "view", {}, true, "not found: backup nope"},
      {"running",
       source_,
       running,
       "view",
       {},
       true,
       "validation failed: backup " + running + " did not complete; there is nothing to boot"},
      {"failed",
       source_,
       failed,
       "view",
       {},
       true,
       "validation failed: backup " + failed + " did not complete; there is nothing to boot"},
      {"unfinished",
       source_,
       unfinished,
       "view",
       {},
       true,
       "validation failed: backup " + unfinished + " did not complete; there is nothing to boot"},
      {"forgotten by retention",
       source_,
       forgotten,
       "view",
       {},
       true,
       "validation failed: backup " + forgotten +
           " is no longer kept by retention; there is nothing to boot"},
      {"copy source",
       *copy,
       backup_,
       "view",
       {},
       true,
       "validation failed: a read-only copy cannot boot a copy of itself"},
      {"no source", "missing", backup_, "view", {}, true, "not found: tenant missing"},
      {"no keys",
       source_,
       backup_,
       "import",
       {},
       false,
       "validation failed: this control plane mints no trial tokens"},
      {"per source",
       source_,
       backup_,
       "import",
       {.max_per_tenant = 1},
       true,
       "conflict: this workspace already runs 1 of 1 backup instances; stop one first"},
      {"fleet",
       source_,
       backup_,
       "import",
       {.max_total = 1},
       true,
       "conflict: the fleet already runs 1 of 1 backup instances; try again later"},
      {"no deployment",
       *bare,
       bare_backup,
       "view",
       {},
       true,
       "conflict: tenant " + *bare + " has no deployment to copy a release from"},
  };
  // Taken after the rows above are in place, so the comparison after the loop shows only what the
  // refused calls added.
  const int64_t tenants = Count("tenant", "kind", "snapshot");
  for (const auto& c : cases) {
    Service svc = Make(c.limits, c.keys);
    auto r = svc.Create(ctx_, c.source, c.backup, c.purpose);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  EXPECT_EQ(Count("tenant", "kind", "snapshot"), tenants);
  EXPECT_EQ(kicks_, 0);
  // The platform limit of 0 means 20, and no per-source limit below 1.
  Service lax = Make({.max_per_tenant = 0, .max_total = 0});
  // The source already has the copy made above, so a limit of zero or one taken literally for the
  // fleet would refuse this trial.
  EXPECT_TRUE(lax.Create(ctx_, source_, backup_, "import"));
}

TEST_F(InstanceServiceTest, ResetPromoteAndArchiveAreRequestsOnReadyInstances) {
  Service svc = Make();
  auto view = svc.Create(ctx_, source_, backup_, "view");
  auto trial = svc.Create(ctx_, source_, backup_, "import");
  ASSERT_TRUE(view && trial);
  const std::string v = view->first.TenantID, t = trial->first.TenantID;
  const std::string slug = trial->first.Slug;

  // Reduces results of different types to one string, so a call that wrongly succeeds shows up as
  // "ok" in the failed comparison.
  auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().Message(); };
  EXPECT_EQ(msg(svc.Reset(ctx_, source_, v)),
            "validation failed: only an import trial can be reset");
  EXPECT_EQ(msg(svc.Promote(ctx_, source_, v)),
            "validation failed: only an import trial can be promoted");
  EXPECT_EQ(msg(svc.Reset(ctx_, source_, t)),
            "conflict: trial " + slug + " is starting; it can only be reset once it is ready");
  SetState(t, "active");
  // The state stays "active"; the error text alone turns the instance from ready to failed.
  ASSERT_TRUE(pool_->ExecContext(ctx_,
                                 "UPDATE snapshot_instance SET error = 'boom' WHERE "
                                 "tenant_id = $1",
                                 dbx::Args(t)));
  EXPECT_EQ(msg(svc.Promote(ctx_, source_, t)),
            "conflict: trial " + slug + " is failed; it can only be promoted once it is ready");
  ASSERT_TRUE(pool_->ExecContext(
      ctx_, "UPDATE snapshot_instance SET error = NULL WHERE tenant_id = $1", dbx::Args(t)));

  // A source the control plane is working on cannot be claimed; nothing
  // of the request remains.
  SetState(source_, "suspended");
  EXPECT_EQ(msg(svc.Promote(ctx_, source_, t)),
            "conflict: acme is suspended; the control plane is working on it and cannot swap "
            "its database now");
  auto inst = q_->snapshots.GetSnapshotInstance(ctx_, t);
  ASSERT_TRUE(inst);
  // The refusal must leave no promotion mark on the trial. If it did, the retry below would be
  // turned away as already being promoted.
  EXPECT_FALSE(inst->PromoteRequestedAt);
  SetState(source_, "active");
  auto promoted = svc.Promote(ctx_, source_, t);
  ASSERT_TRUE(promoted) << promoted.error().Message();
  EXPECT_EQ(promoted->State, "ready");
  // Promoting claims the source by moving it to provisioning, while the trial itself stays ready.
  EXPECT_EQ(q_->tenants.GetTenant(ctx_, source_)->State, "provisioning");
  // Frees the source again, so that the next refusal can come only from the promotion already
  // pending on the trial.
  SetState(source_, "active");
  EXPECT_EQ(msg(svc.Promote(ctx_, source_, t)),
            "conflict: trial " + slug + " is already being promoted");

  // Another source's instance is not found; archiving twice is fine.
  auto other = testrows::Tenant(*pool_, "other");
  ASSERT_TRUE(other);
  auto foreign = svc.Archive(ctx_, *other, v);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "not found: snapshot instance " + v);
  ASSERT_TRUE(svc.Archive(ctx_, source_, v));
  ASSERT_TRUE(svc.Archive(ctx_, source_, v));
  auto got = svc.Get(ctx_, source_, v);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->State, "expiring");
}

// Covers the pure functions without a database. A label is the slug, a UTC stamp and a suffix,
// held to the 63 characters a DNS label allows: 42 of slug, a dash, 13 of stamp, a dash and 6 of
// suffix.
TEST(InstanceNamesTest, LabelsStampsAndStates) {
  const std::string long_slug(50, 'a');
  const std::string l = Label(long_slug, 0, "x");
  EXPECT_EQ(l.size(), 63u);
  EXPECT_EQ(l.substr(0, 43), std::string(42, 'a') + "-");
  // Dashes at either end of the slug are dropped before the stamp is joined on.
  EXPECT_EQ(Label("--acme--", 0, "x").substr(0, 19), "acme-19700101-0000-");
  // At 43 characters this slug is one too long, and the cut at 42 falls just after its own dash.
  EXPECT_EQ(Label(std::string(41, 'b') + "-c", 0, "x").substr(0, 42), std::string(41, 'b') + "-");
  struct Case {
    std::string state, error, want;
  };
  // An error made only of spaces counts as none, so an active copy carrying one is still ready.
  for (const auto& c : std::vector<Case>{{"active", "", "ready"},
                                         {"active", "boom", "failed"},
                                         {"active", "  ", "ready"},
                                         {"failed", "", "failed"},
                                         {"archived", "", "expiring"},
                                         {"suspended", "", "expiring"},
                                         {"provisioning", "", "starting"}}) {
    EXPECT_EQ(InstanceState(c.state, c.error), c.want) << c.state << "/" << c.error;
  }
  // Expiring is the copies not to run, by the one rule the passes and the
  // edge follow.
  for (std::string_view state :
       {kStateProvisioning, kStateActive, kStateSuspended, kStateArchived, kStateFailed}) {
    EXPECT_EQ(InstanceState(state, "") == "expiring", NotToRun(state)) << state;
  }
}

}  // namespace
}  // namespace steerd::backup::instances
