// Reconcile passes over several tenants on the real workload runner under a
// private systemd user manager, with a throwaway control database: every
// tenant of a pass is decided from one listing of the units, a tenant whose
// new generation fails leaves the others rolled, and a tenant being deleted
// gets no new generation from a rollout that read it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "edge/ensurers.h"
#include "naming/workload_instance.h"
#include "reconcile/reconciler.h"
#include "runtime/runner.h"
#include "runtime/systemd/envfile.h"
#include "runtime/systemd/owned.h"
#include "support/artifacts/fake_registry.h"
#include "support/artifacts/tarball.h"
#include "support/reconcile/fakes.h"
#include "support/reconcile/gate.h"
#include "support/reconcile/rows.h"
#include "support/runtime/runner_settings.h"
#include "support/runtime/user_manager.h"
#include "tenant/lifecycle.h"

namespace steerd::runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kStandin = std::string(STEERD_BINARY_DIR) + "/tests/runtime/vyrd-standin";
constexpr std::string_view kImage = "registry.example.test/ops/vyrd:stable";

// The real systemctl, counting what it is asked and letting a test look at
// each command before it runs.
class CountingCommander : public systemd::Commander {
 public:
  std::function<void(const systemd::Command&)> before;

  Result<std::string> Run(const Context& ctx, const systemd::Command& cmd) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(cmd.args);
    }
    if (before) before(cmd);
    return exec_.Run(ctx, cmd);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // The commands whose verb (after "--user") is the given one.
  std::vector<std::vector<std::string>> With(std::string_view verb) {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& args : calls_) {
      if (args.size() > 1 && args[1] == verb) out.push_back(args);
    }
    return out;
  }
  // Listings of more than one tenant's units: the glob names no instance.
  int WholeListings() {
    int n = 0;
    for (const auto& args : With("list-units")) n += args.back().ends_with("*.service");
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  systemd::ExecCommander exec_;
};

// Databases that answer at once: the stand-in's connection is refused.
class NearbyDatabases : public reconcile::testing::FakeTenantDBManager {
 public:
  using FakeTenantDBManager::FakeTenantDBManager;
  static reconcile::TenantDB For(const std::string& slug) {
    return {"main", "t_" + slug, "postgres://t_" + slug + ":pw@127.0.0.1:1/t_" + slug,
            "postgres://t_" + slug + ":pw@127.0.0.1:1/t_" + slug};
  }
  reconcile::TenantDB DescribeDatabase(const std::string&, const std::string& slug) override {
    return For(slug);
  }
  Result<reconcile::TenantDB> EnsureDatabase(const Context&, const std::string&,
                                             const std::string& slug) override {
    return For(slug);
  }
};

std::string StartedUnit(const systemd::Command& cmd) {
  auto it = std::find(cmd.args.begin(), cmd.args.end(), "start");
  return it == cmd.args.end() || it + 1 == cmd.args.end() ? "" : *(it + 1);
}

class RunnerPassTest : public reconcile::testing::DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    if (HasFatalFailure()) return;
    Exec("TRUNCATE tenant, managed_workload CASCADE");
    auto m = testing::UserManager::Start();
    ASSERT_TRUE(m) << m.error().Message();
    manager_ = std::move(*m);
    testing::UseManagerHome(*manager_);
    std::ifstream in(kStandin, std::ios::binary);
    standin_ = std::string(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(standin_.empty());
    Publish("stable-1700000000-aaaaaaa");

    auto resolver = std::make_shared<artifacts::GenericPackageResolver>();
    resolver->base_url = registry_.base_url();
    resolver->owner = "ops";
    auto s = testing::UserScopeRunnerSettings(*manager_, resolver);
    s.Commander = systemctl_;
    s.MetricsTargetsPath = manager_->dir() + "/targets/workloads.json";
    runner_ = std::make_shared<SystemdNodeRunner>(std::move(s));

    reconcile::Config cfg;
    cfg.BaseHost = "example.test";
    cfg.DefaultImage = std::string(kImage);
    cfg.RolloutActiveTenants = true;
    cfg.TenantStorageRoot = runner_->BlobRoot();
    cfg.WorkloadPrefix = testing::UnitPrefix();
    r_ = reconcile::Reconciler::New(
        pool_, Q(), runner_, std::make_shared<edge::DBRouteEnsurer>(Q().routes), fakes_.mail, cfg);
    r_->WithEdge(fakes_.edge).WithTenantDB(dbs_).WithOpenAI(fakes_.openai);
  }

  void TearDown() override {
    if (runner_) (void)runner_->Prune(Context::Background(), {});
  }

  std::string Publish(const std::string& version) {
    return registry_.PublishRelease(
        "ops", "vyrd", version,
        testing::BuildTarGz({{.name = "bin/vyrd", .mode = 0755, .content = standin_},
                             {.name = "VERSION", .content = version}}));
  }

  // Three tenants made active by one pass, each running one generation. The
  // private user managers of tests running at once share a control group,
  // so unit names, and with them slugs, are this process's own.
  void ThreeActiveTenants() {
    for (int i = 0; i < 3; i++) {
      tenants_.push_back(MakeTenant(fmt::format("p{}t{}", ::getpid(), i)));
    }
    auto st = r_->Step(ctx_);
    ASSERT_TRUE(st) << st.error().Message() << manager_->Log();
    for (const auto& t : tenants_) ASSERT_EQ(Q().tenants.GetTenant(ctx_, t.ID)->State, "active");
  }

  // What the passes decided, as rows: revisions, routes and deployments.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    const char* queries[] = {
        "SELECT t.slug || ' ' || r.id || ' ' || r.state || ' ' || r.endpoint || ' ' || "
        "r.container_name || ' ' || r.image_digest FROM workload_revision r JOIN managed_workload "
        "w ON w.id = r.workload_id JOIN tenant t ON t.id = w.tenant_id ORDER BY 1",
        "SELECT host || ' ' || upstream_target || ' ' || status FROM tenant_route ORDER BY 1",
        "SELECT t.slug || ' ' || d.actual_state || ' ' || coalesce(d.actual_image, '') || ' ' || "
        "coalesce(d.last_error, '') FROM tenant_deployment d JOIN tenant t ON t.id = d.tenant_id "
        "ORDER BY 1",
    };
    for (const char* sql : queries) {
      auto rows = pool_->QueryContext(ctx_, sql);
      EXPECT_TRUE(rows) << rows.error().Message();
      if (!rows) continue;
      for (int i = 0; i < rows->Size(); i++) out.emplace_back(rows->At(i).Text(0));
    }
    return out;
  }

  // Where the tenant's route sends its visitors.
  std::string Upstream(const db::Tenant& t) {
    auto rows = pool_->QueryContext(
        ctx_, "SELECT upstream_target FROM tenant_route WHERE tenant_id = $1", dbx::Args(t.ID));
    EXPECT_TRUE(rows && rows->Size() == 1);
    return rows && rows->Size() == 1 ? std::string(rows->At(0).Text(0)) : "";
  }

  std::unique_ptr<testing::UserManager> manager_;
  testing::FakeRegistry registry_;
  std::string standin_;
  std::shared_ptr<CountingCommander> systemctl_ = std::make_shared<CountingCommander>();
  std::shared_ptr<SystemdNodeRunner> runner_;
  reconcile::testing::Fakes fakes_;
  std::shared_ptr<NearbyDatabases> dbs_ = std::make_shared<NearbyDatabases>(fakes_.log);
  std::shared_ptr<reconcile::Reconciler> r_;
  std::vector<db::Tenant> tenants_;
};

TEST_F(RunnerPassTest, EveryTenantOfAPassIsDecidedFromOneListingOfTheUnits) {
  ThreeActiveTenants();
  ASSERT_FALSE(HasFatalFailure());
  // The pass that started them listed once before and once after starting.
  EXPECT_LE(systemctl_->WholeListings(), 2);

  // Nothing to do: one listing and one show of the units it found, nothing
  // started or stopped, and every row as it was.
  const auto before = Rows();
  systemctl_->Reset();
  auto st = r_->Step(ctx_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(systemctl_->With("list-units").size(), 1u);
  EXPECT_EQ(systemctl_->WholeListings(), 1);
  EXPECT_EQ(systemctl_->With("show").size(), 1u);
  EXPECT_TRUE(systemctl_->With("start").empty());
  EXPECT_TRUE(systemctl_->With("stop").empty());
  EXPECT_EQ(Rows(), before);

  // A new release: every tenant rolls to a new generation in the same pass,
  // and the units are listed once more only to prune the old ones.
  const std::string digest = Publish("stable-1700000900-bbbbbbb");
  systemctl_->Reset();
  st = r_->Step(ctx_);
  ASSERT_TRUE(st) << st.error().Message() << manager_->Log();
  EXPECT_EQ(systemctl_->WholeListings(), 2);
  EXPECT_EQ(systemctl_->With("start").size(), 3u);
  EXPECT_EQ(systemctl_->With("stop").size(), 3u);
  auto units = runner_->ListUnits(ctx_);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 3u);
  for (const auto& u : *units) {
    EXPECT_EQ(u.meta.digest, digest);
    EXPECT_THAT(u.name, HasSubstr(testing::UnitPrefix() + "-tenant-b@"));
    EXPECT_TRUE(u.Active()) << u.name;
  }
  for (const auto& t : tenants_) {
    auto obs = runner_->Observation(ctx_, t.ID, "");
    ASSERT_TRUE(obs);
    EXPECT_EQ(Upstream(t), obs->Endpoint);
    auto wl = Q().workloads.GetWorkloadByTenant(ctx_, t.ID);
    ASSERT_TRUE(wl);
    EXPECT_EQ(wl->ActiveRevisionID, obs->RevisionID);
  }
}

TEST_F(RunnerPassTest, ATenantWhoseNewGenerationFailsLeavesTheOthersRolled) {
  ThreeActiveTenants();
  ASSERT_FALSE(HasFatalFailure());
  const db::Tenant& failing = tenants_[1];
  const std::string old_upstream = Upstream(failing);
  const std::string failing_unit = testing::UnitPrefix() + "-tenant-b@" + failing.Slug + ".service";

  // The failing tenant's new generation exits at start, its ports free.
  systemctl_->before = [&](const systemd::Command& cmd) {
    if (StartedUnit(cmd) != failing_unit) return;
    auto env = systemd::ReadEnvFile(runner_->EnvPath(failing_unit));
    ASSERT_TRUE(env);
    env->push_back("STANDIN_EXIT_AT_START=3");
    ASSERT_TRUE(systemd::WriteOwned(runner_->EnvPath(failing_unit), *systemd::EncodeEnvFile(*env)));
  };
  const std::string digest = Publish("stable-1700000900-bbbbbbb");
  auto st = r_->Step(ctx_);
  systemctl_->before = nullptr;
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              HasSubstr("tenant " + failing.Slug + " (" + failing.ID +
                        "): start tenant: start candidate " + failing_unit + ": "));
  for (const auto& t : tenants_) {
    if (t.ID == failing.ID) continue;
    EXPECT_THAT(st.error().Message(), Not(HasSubstr("tenant " + t.Slug + " ")));
    auto obs = runner_->Observation(ctx_, t.ID, "");
    ASSERT_TRUE(obs);
    EXPECT_EQ(obs->ImageDigest, digest);
    EXPECT_EQ(Upstream(t), obs->Endpoint);
  }
  // The failing tenant keeps serving from its running generation, tried
  // once (its ports were free), and records why.
  EXPECT_EQ(Upstream(failing), old_upstream);
  auto obs = runner_->Observation(ctx_, failing.ID, "");
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->Endpoint, old_upstream);
  EXPECT_NE(obs->ImageDigest, digest);
  auto dep = Q().deployments.GetDeploymentByTenant(ctx_, failing.ID);
  ASSERT_TRUE(dep);
  EXPECT_EQ(dep->ActualState, "error");

  // The next pass rolls it.
  systemctl_->Reset();
  st = r_->Step(ctx_);
  ASSERT_TRUE(st) << st.error().Message() << manager_->Log();
  EXPECT_EQ(systemctl_->With("start").size(), 1u);
  obs = runner_->Observation(ctx_, failing.ID, "");
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->ImageDigest, digest);
  EXPECT_EQ(Upstream(failing), obs->Endpoint);
}

// A tenant whose deletion is under way (archived, its units stopped, its
// rows not yet gone) when a rollout that read it comes to it gets no new
// generation: no unit of it is started, and none of the environment, INI
// and metadata files a unit starts with is written for it.
TEST_F(RunnerPassTest, ATenantBeingDeletedGetsNoNewGenerationFromARolloutThatReadIt) {
  ThreeActiveTenants();
  ASSERT_FALSE(HasFatalFailure());
  const db::Tenant& held = tenants_[2];    // newest: rolled first
  const db::Tenant& doomed = tenants_[0];  // rolled last
  const std::string held_unit = "@" + naming::WorkloadInstance(held.Slug) + ".service";
  const std::string doomed_instance = naming::WorkloadInstance(doomed.Slug);
  reconcile::testing::Gate start, erasure;
  systemctl_->before = [&](const systemd::Command& cmd) {
    if (StartedUnit(cmd).ends_with(held_unit)) start.Pass();
  };
  tenant::Erasers erasers;
  erasers.stop = [this](const Context& c, const std::string& slug) {
    return runner_->Stop(c, slug);
  };
  erasers.drop_database = [this](const Context& c, const std::string& id, const std::string& slug) {
    return dbs_->DropDatabase(c, id, slug);
  };
  erasers.purge_storage = [this](const Context& c, const std::string& slug) {
    return runner_->PurgeStorage(c, slug);
  };
  // Held after the stop, before the rows go.
  erasers.forget_backups = [&](const Context&, const std::string&) -> Status {
    erasure.Pass();
    return {};
  };
  tenant::Lifecycle lifecycle(tenant::Service(pool_, Q(), "example.test"), std::move(erasers));
  const std::string digest = Publish("stable-1700000900-bbbbbbb");
  systemctl_->Reset();

  Status step = Fail("the pass did not end");
  std::thread pass([&] { step = r_->Step(ctx_); });
  EXPECT_TRUE(start.Reached());
  tenant::EraseResult erased;
  std::thread deletion([&] { erased = lifecycle.EraseWithCopies(ctx_, doomed); });
  EXPECT_TRUE(erasure.Reached());
  start.Open();
  pass.join();
  erasure.Open();
  deletion.join();
  systemctl_->before = nullptr;

  EXPECT_TRUE(step) << step.error().Message() << manager_->Log();
  EXPECT_TRUE(erased) << erased.error().error.Message();
  for (const auto& args : systemctl_->With("start")) {
    if (!args.back().starts_with(testing::UnitPrefix() + "-tenant-")) continue;
    EXPECT_THAT(args.back(), Not(HasSubstr("@" + doomed_instance + ".")));
  }
  for (const std::string& slot : kSlots) {
    const std::string unit =
        testing::UnitPrefix() + "-tenant-" + slot + "@" + doomed_instance + ".service";
    EXPECT_FALSE(runner_->HasInstanceFiles(unit)) << unit;
  }
  auto units = runner_->ListUnits(ctx_);
  ASSERT_TRUE(units) << units.error().Message();
  for (const auto& u : *units) EXPECT_NE(u.meta.slug, doomed.Slug) << u.name;
  // The others rolled.
  for (const db::Tenant* t : {&tenants_[1], &tenants_[2]}) {
    auto obs = runner_->Observation(ctx_, t->ID, "");
    ASSERT_TRUE(obs) << obs.error().Message();
    EXPECT_EQ(obs->ImageDigest, digest) << t->Slug;
  }
}

}  // namespace
}  // namespace steerd::runtime
