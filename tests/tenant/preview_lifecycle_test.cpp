// A preview's whole life: published on the package registry, provisioned,
// then gone from registry and forge, derouted and dropped. The registry and
// the forge are fakes on loopback; the workload runtime and the tenant
// database manager are recording fakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "edge/ensurers.h"
#include "reconcile/reconciler.h"
#include "support/artifacts/fake_registry.h"
#include "support/forge/fake_branches.h"
#include "support/reconcile/fakes.h"
#include "support/tenant/pg_fixture.h"
#include "tenant/preview_watcher.h"

namespace steerd::tenant {
namespace {

// One override answers both interfaces, so the watcher and the reconciler can be given the same
// object and see the same branches.
class Branches final : public BranchLister, public reconcile::PreviewBranchLister {
 public:
  explicit Branches(forge::Forgejo f) : f_(std::move(f)) {}
  Result<std::vector<std::string>> ListBranches(const Context& ctx) override {
    return f_.ListBranches(ctx);
  }

 private:
  forge::Forgejo f_;
};

// Keeps a pointer, not a copy, so a later change to the package source shows in the next listing.
// The source must outlive this object.
class Tags final : public reconcile::PreviewTagLister {
 public:
  explicit Tags(const forge::GenericPackages* p) : p_(p) {}
  Result<std::vector<std::string>> ListTags(const Context& ctx) override {
    return p_->ListTags(ctx);
  }

 private:
  const forge::GenericPackages* p_;
};

class PreviewLifecycleTest : public testrows::TenantTablesTest {};

TEST_F(PreviewLifecycleTest, PublishedThenRetired) {
  // The fixture's truncation does not name this table, in which the watcher remembers the last
  // version it saw of a channel.
  ASSERT_TRUE(pool_->ExecContext(ctx_, "TRUNCATE control_setting"));
  auto cipher = db::SecretCipher::FromSecret("lifecycle-test-secret");
  ASSERT_TRUE(cipher);
  auto q = db::New(*pool_, *cipher);
  testing::FakeRegistry registry;
  testing::FakeBranches forge("own", "app");
  forge.SetBranches({"main", "feat-e2e"});
  // The version is the channel followed by a number and a short hash: the channel here is
  // preview-feat-e2e, which gives the slug feat-e2e. The stable release shares the package but is
  // no preview.
  registry.PublishRelease("own", "previews", "preview-feat-e2e-1700000000-abc1234", "a");
  registry.PublishRelease("own", "previews", "stable-1700000000-abc1234", "s");

  reconcile::testing::Fakes fakes;
  reconcile::Config cfg;
  cfg.BaseHost = "example.test";
  cfg.DefaultImage = "reg.test/own/vyrd:stable";
  auto r = reconcile::Reconciler::New(
      pool_, q, fakes.node, std::make_shared<edge::DBRouteEnsurer>(q.routes), fakes.mail, cfg);
  fakes.Equip(*r);
  auto branches = std::make_shared<Branches>(
      forge::Forgejo{.base_url = forge.base_url(), .repository = "own/app"});
  PreviewWatcher w;
  w.Releases = forge::GenericPackages{
      .base_url = registry.base_url(), .owner = "own", .package = "previews"};
  // The tag lister points into w, so the registry swapped in further down is the one the
  // reconciler asks as well.
  r->WithPreviewRetirementChecks(std::make_shared<Tags>(&w.Releases), branches, "");
  w.Repository = "reg.test/own/previews";
  w.Branches = branches;
  w.DB = pool_;
  w.Q = q;
  w.Tenants = std::make_shared<Service>(pool_, q, "example.test");
  int triggers = 0;
  // Counts the requested passes and reports success; no pass is started by it.
  w.Trigger = [&] { return ++triggers > 0; };
  auto worker = w.Worker();

  // Published: a preview tenant that a pass brings up.
  ASSERT_TRUE(worker->Work(ctx_, {}));
  EXPECT_EQ(triggers, 1);
  auto t = q.tenants.GetTenantBySlug(ctx_, "feat-e2e");
  ASSERT_TRUE(t) << t.error().Message();
  // Since the trigger only counts, the test has to run the pass that brings the tenant up itself.
  auto ran = r->provisioner().ReconcileTenant(ctx_, *t);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(q.tenants.GetTenant(ctx_, t->ID)->State, "active");
  EXPECT_EQ(fakes.node->started.back().DesiredImage, "reg.test/own/previews:preview-feat-e2e");
  ASSERT_EQ(q.routes.ListRoutesByTenant(ctx_, t->ID)->size(), 1u);

  // Channel and branch gone: the watcher starts the absence observation.
  testing::FakeRegistry emptied;
  // One release must remain: the watcher draws no conclusion from an empty listing, so the preview
  // would not be marked absent.
  emptied.PublishRelease("own", "previews", "stable-1700000000-abc1234", "s");
  w.Releases.base_url = emptied.base_url();
  // Made anew after the address changed, so that this poll reads the second registry.
  worker = w.Worker();
  forge.SetBranches({"main"});
  ASSERT_TRUE(worker->Work(ctx_, {}));
  EXPECT_EQ(triggers, 2);
  ASSERT_TRUE(q.tenants.GetTenant(ctx_, t->ID)->PreviewAbsentSince.has_value());

  // Within the grace nothing happens; after it, deroute, then drop.
  auto [ids, st] = r->ReconcilePreviewRetirements(ctx_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(ids.empty());
  // Moves the start of the absence back instead of waiting, far enough for the grace to have
  // passed.
  ASSERT_TRUE(pool_->ExecContext(
      ctx_, "UPDATE tenant SET preview_absent_since = preview_absent_since - 90000000"));
  // Retirement takes two passes. This one stops the workload and removes the routes but leaves the
  // tenant row, which the last pass needs to finish the job.
  std::tie(ids, st) = r->ReconcilePreviewRetirements(ctx_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(fakes.log->With("NodeRunner.Stop"),
            std::vector<std::string>{"NodeRunner.Stop feat-e2e"});
  EXPECT_TRUE(q.routes.ListRoutesByTenant(ctx_, t->ID)->empty());
  EXPECT_TRUE(q.tenants.GetTenant(ctx_, t->ID));

  // The second pass drops the database and deletes the tenant, so looking it up now fails.
  std::tie(ids, st) = r->ReconcilePreviewRetirements(ctx_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(q.tenants.GetTenant(ctx_, t->ID));
  for (const char* table :
       {"tenant_deployment", "tenant_storage", "tenant_route", "managed_workload"}) {
    auto rows = pool_->QueryContext(
        ctx_, fmt::format("SELECT count(*) FROM {} WHERE tenant_id = $1", table), dbx::Args(t->ID));
    ASSERT_TRUE(rows);
    // Starts at -1 so that a value that was not filled in cannot pass for a count of zero.
    int64_t n = -1;
    ASSERT_TRUE(rows->At(0).Get(0, n));
    EXPECT_EQ(n, 0) << table;
  }
  EXPECT_EQ(fakes.log->With("TenantDBManager.DropDatabase"),
            std::vector<std::string>{"TenantDBManager.DropDatabase feat-e2e"});
}

}  // namespace
}  // namespace steerd::tenant
