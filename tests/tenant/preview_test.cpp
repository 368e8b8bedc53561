/*
 * Checks how previews are created, repointed, refused, archived and listed by branch, over real
 * rows. Services are built on the fixture's pool, so what one call leaves for the next is found in
 * the database, and tests change rows with SQL between calls to reach states that the service
 * would not produce at once. Workload rows are seeded separately, since an upsert alone gives a
 * preview no container name.
 */
#include <gtest/gtest.h>

#include "support/tenant/pg_fixture.h"
#include "support/tenant/rows.h"
#include "tenant/service.h"

namespace steerd::tenant {
namespace {

class PreviewTest : public testrows::TenantTablesTest {
 protected:
  Service NewService() { return Service(pool_, db::New(*pool_), "example.test"); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // test goes on with an empty view.
  PreviewView MustUpsert(const std::string& branch, const std::string& image) {
    auto v = NewService().UpsertPreview(ctx_, branch, image);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : PreviewView{};
  }

  // Asks for a single row but reads Total, which counts beyond the page: a test below expects 2
  // from it. A failed call gives -1, which no real count equals.
  int64_t CountTenants() {
    auto n = NewService().List(ctx_, std::nullopt, 1, 0);
    EXPECT_TRUE(n) << n.error().Message();
    return n ? n->Total : -1;
  }
};

TEST_F(PreviewTest, UpsertCreatesThePreviewAndItsDeployment) {
  // The branch is trimmed to "Feature/Login", which is kept as branch and display name. The slug
  // is its lower-case form with the slash turned into a hyphen.
  auto v = MustUpsert("  Feature/Login ", "registry.test/vyrd:pr-7 ");
  EXPECT_EQ(v.Tenant.Slug, "feature-login");
  EXPECT_EQ(v.Tenant.DisplayName, "Feature/Login");
  EXPECT_EQ(v.Tenant.Branch, "Feature/Login");
  EXPECT_EQ(v.Tenant.State, "provisioning");
  EXPECT_EQ(v.Tenant.Kind, "preview");
  EXPECT_EQ(v.Tenant.HostingKind, "hosted");
  EXPECT_EQ(v.Tenant.SeedOnBoot, 1);
  EXPECT_EQ(v.Tenant.Ephemeral, 1);
  // Creation counts as the first push, so both times are the same.
  EXPECT_EQ(v.Tenant.LastPushAt, v.Tenant.CreatedAt);
  EXPECT_EQ(v.Host, "feature-login.example.test");
  EXPECT_EQ(v.Container, "");

  const auto& d = v.Deployment;
  EXPECT_EQ(d.TenantID, v.Tenant.ID);
  EXPECT_EQ(d.DesiredImage, "registry.test/vyrd:pr-7 ");  // stored as passed
  EXPECT_EQ(d.ActualImage, std::nullopt);
  EXPECT_EQ(d.ReleaseChannel, "preview");
  EXPECT_EQ(d.RolloutRing, "preview");
  EXPECT_EQ(d.DesiredState, "running");
  EXPECT_EQ(d.ActualState, "unknown");
  EXPECT_EQ(d.LastError, std::nullopt);
}

TEST_F(PreviewTest, UpsertOfAKnownBranchRepointsAndRevivesIt) {
  auto svc = NewService();
  const auto first = MustUpsert("feature/x", "img:1");
  auto archived = svc.DeletePreviewByBranch(ctx_, " feature/x ");
  ASSERT_TRUE(archived) << archived.error().Message();
  EXPECT_EQ(archived->Tenant.State, "archived");
  // An archived preview may carry retirement marks. They are set by hand here so that the next
  // upsert has something to clear.
  ASSERT_TRUE(pool_->ExecContext(ctx_,
                                 "UPDATE tenant SET preview_absent_since = 5, "
                                 "preview_derouted_at = 6 WHERE id = $1",
                                 dbx::Args(first.Tenant.ID)));

  const auto second = MustUpsert("feature/x", "img:2");
  // The same branch finds its old tenant and deployment again: both ids stay, and only the image
  // and the state move on.
  EXPECT_EQ(second.Tenant.ID, first.Tenant.ID);
  EXPECT_EQ(second.Tenant.Slug, first.Tenant.Slug);
  EXPECT_EQ(second.Tenant.State, "provisioning");
  EXPECT_EQ(second.Tenant.PreviewAbsentSince, std::nullopt);
  EXPECT_EQ(second.Tenant.PreviewDeroutedAt, std::nullopt);
  EXPECT_EQ(second.Deployment.ID, first.Deployment.ID);
  EXPECT_EQ(second.Deployment.DesiredImage, "img:2");
  EXPECT_EQ(CountTenants(), 1);
}

TEST_F(PreviewTest, UpsertRefusals) {
  auto svc = NewService();
  struct Case {
    const char* branch;
    const char* image;
    ErrorKind kind;
    const char* message;
  };
  // An image of blanks alone is refused, although an image with a trailing blank is accepted and
  // stored as passed. The reserved label is compared after lower-casing, so "Grafana" is caught as
  // "grafana".
  const std::vector<Case> cases = {
      {"  ", "img:1", ErrorKind::kValidation, "validation failed: branch is required"},
      {"feature/y", " ", ErrorKind::kValidation, "validation failed: image is required"},
      {"Grafana", "img:1", ErrorKind::kValidation,
       "validation failed: branch \"Grafana\" maps to reserved label \"grafana\""},
  };
  for (const auto& c : cases) {
    auto v = svc.UpsertPreview(ctx_, c.branch, c.image);
    ASSERT_FALSE(v) << c.branch;
    EXPECT_TRUE(v.error().Is(c.kind)) << c.branch;
    EXPECT_EQ(v.error().Message(), c.message);
  }

  // Another branch with the same slug, and a slug whose workload instance
  // name an existing tenant has.
  MustUpsert("feature/y", "img:1");
  // "Feature_Y" and "feature/y" both become feature-y. The slug belongs to the other branch, so
  // this is a conflict and not a repointing of the existing preview.
  auto same_slug = svc.UpsertPreview(ctx_, "Feature_Y", "img:1");
  ASSERT_FALSE(same_slug);
  EXPECT_TRUE(same_slug.error().Is(ErrorKind::kConflict));
  EXPECT_EQ(same_slug.error().Message(),
            "conflict: slug \"feature-y\" (from branch \"Feature_Y\") already in use");

  ASSERT_TRUE(svc.Create(ctx_, CreateInput{"abcdefghijklmnopqrstuvwx", "Long", ""}));
  // The slugs differ here: this branch gives abcdefghijklmn-93b0cabf, while the tenant above has
  // 24 letters and no hyphen. What clashes is the workload instance name derived from the longer
  // one.
  auto instance = svc.UpsertPreview(ctx_, "abcdefghijklmn/93b0cabf", "img:1");
  ASSERT_FALSE(instance);
  EXPECT_TRUE(instance.error().Is(ErrorKind::kConflict)) << instance.error().Message();
  // The two are feature/y and the long tenant, so none of the refused calls left a row behind.
  EXPECT_EQ(CountTenants(), 2);
}

TEST_F(PreviewTest, FailedDeploymentInsertLeavesNoTenant) {
  // Makes the second insert of the upsert fail after the tenant row was written, which shows
  // whether the two are undone together.
  ASSERT_TRUE(pool_->ExecContext(ctx_,
                                 "ALTER TABLE tenant_deployment ADD CONSTRAINT refuse_bad_image "
                                 "CHECK (desired_image <> 'bad:image')"));
  auto v = NewService().UpsertPreview(ctx_, "feature/z", "bad:image");
  // Dropped before the result is checked, because a failing ASSERT leaves the test at once and the
  // constraint would stay on the table.
  ASSERT_TRUE(
      pool_->ExecContext(ctx_, "ALTER TABLE tenant_deployment DROP CONSTRAINT refuse_bad_image"));
  ASSERT_FALSE(v);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // database's own wording open.
  EXPECT_EQ(v.error().Message().rfind("create preview deployment: ", 0), 0u) << v.error().Message();
  EXPECT_EQ(CountTenants(), 0);
  // The branch is free for the next push.
  EXPECT_EQ(MustUpsert("feature/z", "img:1").Tenant.Slug, "feature-z");
}

TEST_F(PreviewTest, DeleteListAndContainer) {
  auto svc = NewService();
  // The lookup trims the branch, as the archiving of " feature/x " above shows, but the message
  // quotes it as it was passed.
  auto missing = svc.DeletePreviewByBranch(ctx_, " nope ");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().Message(), "not found: preview for branch \" nope \"");

  // Created in the order c, b, a, so that the a, b, c expected from the list proves sorting by
  // branch and not by creation.
  const auto c = MustUpsert("c-branch", "img:1");
  const auto b = MustUpsert("b-branch", "img:1");
  const auto a = MustUpsert("a-branch", "img:1");
  // An ordinary tenant that the list has to leave out: four tenants exist, three are previews.
  ASSERT_TRUE(svc.Create(ctx_, CreateInput{"plain", "Plain", ""}));
  // Three workload states: no active revision, a real one, and an id without a row. Only the
  // second yields a container name; the other two give an empty one and no error.
  ASSERT_TRUE(testrows::Workload(*pool_, a.Tenant.ID, a.Tenant.Slug, ""));
  ASSERT_TRUE(testrows::Workload(*pool_, b.Tenant.ID, b.Tenant.Slug, "vyr-tenant-a@b.service"));
  ASSERT_TRUE(testrows::Workload(*pool_, c.Tenant.ID, c.Tenant.Slug, "missing"));

  auto list = svc.ListPreviews(ctx_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Tenant.Branch, "a-branch");
  EXPECT_EQ((*list)[0].Container, "");
  EXPECT_EQ((*list)[1].Tenant.Branch, "b-branch");
  EXPECT_EQ((*list)[1].Container, "vyr-tenant-a@b.service");
  EXPECT_EQ((*list)[1].Deployment.DesiredImage, "img:1");
  EXPECT_EQ((*list)[2].Tenant.Branch, "c-branch");
  EXPECT_EQ((*list)[2].Container, "");

  auto archived = svc.DeletePreviewByBranch(ctx_, "b-branch");
  ASSERT_TRUE(archived) << archived.error().Message();
  EXPECT_EQ(archived->Tenant.State, "archived");
  // Archiving changes the state but still reports the container, so the caller learns which unit
  // belonged to the preview.
  EXPECT_EQ(archived->Container, "vyr-tenant-a@b.service");
}

// A preview is reached like every other tenant: under its public host when
// it has one, on the bare base host when it is the apex tenant.
TEST_F(PreviewTest, PreviewHostsFollowTheTenantHostRule) {
  // The last argument is the apex tenant's slug, which the branch "apex/site" turns into.
  Service svc(pool_, db::New(*pool_), "example.test", "apex-site");
  auto apex = svc.UpsertPreview(ctx_, "apex/site", "img:1");
  ASSERT_TRUE(apex) << apex.error().Message();
  EXPECT_EQ(apex->Host, "example.test");
  auto shop = svc.UpsertPreview(ctx_, "shop", "img:1");
  ASSERT_TRUE(shop) << shop.error().Message();
  EXPECT_EQ(shop->Host, "shop.example.test");
  // Stored with blanks around it; the host is expected trimmed, and it replaces shop.example.test.
  ASSERT_TRUE(pool_->ExecContext(ctx_,
                                 "UPDATE tenant SET public_host = ' shop.test ' WHERE id = $1",
                                 dbx::Args(shop->Tenant.ID)));
  auto list = svc.ListPreviews(ctx_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Host, "example.test");
  EXPECT_EQ((*list)[1].Host, "shop.test");
}

}  // namespace
}  // namespace steerd::tenant
