// Reconcile passes over several tenants on the real workload runner under a
// private systemd user manager, with a throwaway control database: every
// tenant of a pass is decided from one listing of the units, a tenant whose
// new generation fails leaves the others rolled, and a tenant being deleted
// gets no new generation from a rollout that read it, nor from one that lost
// its lock on it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "naming/workload_instance.h"
#include "runner_pass_fixture.h"
#include "runtime/systemd/envfile.h"
#include "runtime/systemd/owned.h"
#include "support/reconcile/gate.h"
#include "support/tenant/work_lock.h"
#include "tenant/lifecycle.h"

namespace steerd::runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A deletion's erasers that stop and purge with the real runner and hold at
// the gate after the stop, before the tenant's rows go.
tenant::Erasers ErasersHeldBeforeTheRows(std::shared_ptr<HeldRunner> runner,
                                         reconcile::testing::Gate& erasure) {
  tenant::Erasers erasers;
  erasers.stop = [runner](const Context& c, const std::string& slug) {
    return runner->Stop(c, slug);
  };
  erasers.purge_storage = [runner](const Context& c, const std::string& slug) {
    return runner->PurgeStorage(c, slug);
  };
  erasers.forget_backups = [&erasure](const Context&, const std::string&) -> Status {
    erasure.Pass();
    return {};
  };
  return erasers;
}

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
  tenant::Erasers erasers = ErasersHeldBeforeTheRows(runner_, erasure);
  erasers.drop_database = [this](const Context& c, const std::string& id, const std::string& slug) {
    return dbs_->DropDatabase(c, id, slug);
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

// A rollout whose lock on a tenant is lost between two steps (its server
// session ended) while the tenant is being deleted starts no new generation
// of it: the deletion takes the lock at once, and the rollout, asking before
// its next step, stops and waits for the deletion to end before it looks at
// what is left of the tenant.
TEST_F(RunnerPassTest, ARolloutThatLostItsLockStartsNothingForATenantBeingDeleted) {
  ThreeActiveTenants();
  ASSERT_FALSE(HasFatalFailure());
  const db::Tenant& doomed = tenants_[2];  // newest: rolled first
  const std::string doomed_instance = naming::WorkloadInstance(doomed.Slug);
  reconcile::testing::Gate ensure, erasure;
  dbs_->before_ensure = [&](const std::string& slug) {
    if (slug == doomed.Slug) ensure.Pass();
  };
  tenant::Erasers erasers = ErasersHeldBeforeTheRows(runner_, erasure);
  tenant::Lifecycle lifecycle(tenant::Service(pool_, Q(), "example.test"), std::move(erasers));
  const std::string digest = Publish("stable-1700000900-bbbbbbb");
  systemctl_->Reset();

  Status step = Fail("the pass did not end");
  std::thread pass([&] { step = r_->Step(ctx_); });
  ASSERT_TRUE(ensure.Reached());
  ASSERT_EQ(testwork::EndHolder(*pool_, ctx_, doomed.ID), 1);
  tenant::EraseResult erased;
  std::thread deletion([&] { erased = lifecycle.EraseWithCopies(ctx_, doomed); });
  ASSERT_TRUE(erasure.Reached());
  ensure.Open();
  erasure.Open();
  pass.join();
  deletion.join();
  dbs_->before_ensure = nullptr;

  EXPECT_THAT(step ? "" : step.error().Message(),
              HasSubstr("the work lock on tenant " + doomed.ID + " was lost"));
  EXPECT_TRUE(erased) << erased.error().error.Message();
  for (const auto& args : systemctl_->With("start")) {
    if (!args.back().starts_with(testing::UnitPrefix() + "-tenant-"))
      continue;  // the purge's own unit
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
  for (const db::Tenant* t : {&tenants_[0], &tenants_[1]}) {
    auto obs = runner_->Observation(ctx_, t->ID, "");
    ASSERT_TRUE(obs) << obs.error().Message();
    EXPECT_EQ(obs->ImageDigest, digest) << t->Slug;
  }
}

}  // namespace
}  // namespace steerd::runtime
