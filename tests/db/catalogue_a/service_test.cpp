// The service statements: the workloads of the platform's side services,
// ensured by key, their observed health, and their one edge route each.

#include "fixture.h"

namespace steerd::db {
namespace {

// These tests run the service statements against a real database that the fixture empties before
// each test. Each one builds its workloads through MustEnsure, changes them through the statement
// groups or with direct SQL, and then compares whole rows, so a column that moved unasked fails as
// surely as one that did not move. Workloads come before routes, since a route has to point at an
// existing workload.
class ServiceStatementsTest : public testing::CatalogueTest {
 protected:
  // Passes a new id on every call, so whether a key keeps its first id is up to the statement. The
  // digest is built from the image, "mcp:1" giving "sha256:mcp:1", and the one instant serves as
  // both creation and update. A failure is recorded without stopping the test, which goes on with
  // a blank workload.
  ManagedWorkload MustEnsure(const std::string& key, const std::string& image, int64_t at) {
    auto w =
        q().services.EnsureServiceWorkload(ctx_, {NewID(), key, image, "sha256:" + image, at, at});
    EXPECT_TRUE(w) << w.error().Message();
    return w ? *w : ManagedWorkload{};
  }
};

TEST_F(ServiceStatementsTest, EnsureByKeyKeepsEverythingButImageAndDesiredState) {
  ManagedWorkload first = MustEnsure("service:mcp", "mcp:1", 100);
  // A new service workload has no tenant, is wanted running and is observed as provisioning until
  // a first status arrives.
  ManagedWorkload want{first.ID,       std::nullopt, "service:mcp", "service", "mcp:1",
                       "sha256:mcp:1", "running",    std::nullopt,  100,       100,
                       "provisioning", std::nullopt, std::nullopt};
  EXPECT_EQ(first, want);
  EXPECT_EQ(*q().services.GetServiceWorkloadByKey(ctx_, "service:mcp"), want);

  // This and the next two writes move the row away from its starting values, so that the second
  // ensure has something to keep or to reset. The instants 150 and 160 differ to tell the check
  // time from the update time.
  ASSERT_TRUE(
      q().services.UpdateServiceWorkloadStatus(ctx_, {first.ID, "degraded", "no answer", 150}));
  ASSERT_TRUE(q().workloads.SetWorkloadActiveRevision(ctx_, {first.ID, NewID(), 160}));
  // Needs no WHERE, because the tables were emptied and this is the only workload. It leaves
  // updated_at at 160.
  ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE managed_workload SET desired_state = 'stopped'"));
  auto before = q().services.GetServiceWorkloadByKey(ctx_, "service:mcp");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->ObservedState, "degraded");
  EXPECT_EQ(before->LastError, "no answer");
  EXPECT_EQ(before->LastCheckedAt, 150);
  EXPECT_EQ(before->UpdatedAt, 160);

  // Offers a new id, a creation instant of 300 and no digest. The row has to keep its first id and
  // its creation at 100, while the null digest replaces the stored one.
  auto second = q().services.EnsureServiceWorkload(
      ctx_, {NewID(), "service:mcp", "mcp:2", std::nullopt, 300, 300});
  ASSERT_TRUE(second) << second.error().Message();
  // Built from the row as it was, so the degraded state, the error, the check at 150 and the
  // active revision are all compared as kept.
  ManagedWorkload after = *before;
  after.DesiredImage = "mcp:2";
  after.DesiredDigest = std::nullopt;
  after.DesiredState = "running";
  after.UpdatedAt = 300;
  EXPECT_EQ(*second, after);

  // A null error clears the stored one; the check refuses unknown states.
  ASSERT_TRUE(
      q().services.UpdateServiceWorkloadStatus(ctx_, {first.ID, "healthy", std::nullopt, 400}));
  auto healthy = q().services.GetServiceWorkloadByKey(ctx_, "service:mcp");
  EXPECT_EQ(healthy->ObservedState, "healthy");
  EXPECT_FALSE(healthy->LastError.has_value());
  EXPECT_EQ(healthy->LastCheckedAt, 400);
  EXPECT_EQ(healthy->UpdatedAt, 400);
  EXPECT_EQ(q().services.UpdateServiceWorkloadStatus(ctx_, {first.ID, "dead", {}, 500})
                .error()
                .SqlState(),
            "23514");
  // An id that matches no row is still a success: the update simply touches nothing.
  EXPECT_TRUE(q().services.UpdateServiceWorkloadStatus(ctx_, {NewID(), "healthy", {}, 500}));
}

TEST_F(ServiceStatementsTest, GetByKeyFindsOnlyServiceWorkloads) {
  Tenant t = MakeTenant("acme");
  // The key exists in the table, but on a workload of kind "tenant", so a lookup by key alone
  // would wrongly find it.
  ASSERT_TRUE(q().workloads.EnsureTenantWorkload(
      ctx_, {NewID(), t.ID, "tenant:acme", "tenant", "app:1", std::nullopt, 1, 1}));
  EXPECT_TRUE(
      q().services.GetServiceWorkloadByKey(ctx_, "tenant:acme").error().Is(ErrorKind::kNoRows));
  EXPECT_TRUE(
      q().services.GetServiceWorkloadByKey(ctx_, "service:none").error().Is(ErrorKind::kNoRows));
  // Any number of service workloads may be without a tenant.
  MustEnsure("service:mcp", "mcp:1", 1);
  MustEnsure("service:search", "search:1", 1);
  EXPECT_EQ(q().services.GetServiceWorkloadByKey(ctx_, "service:search")->DesiredImage, "search:1");
}

TEST_F(ServiceStatementsTest, RoutesUpsertPerWorkloadAndListActiveByHost) {
  ManagedWorkload mcp = MustEnsure("service:mcp", "mcp:1", 1);
  ManagedWorkload search = MustEnsure("service:search", "search:1", 1);
  ManagedWorkload docs = MustEnsure("service:docs", "docs:1", 1);

  auto route = q().services.UpsertServiceRoute(
      ctx_, {NewID(), mcp.ID, "mcp.example.org", "127.0.0.1:7000", "service_sse", 100, 100});
  ASSERT_TRUE(route) << route.error().Message();
  // Takes the id from the returned row; the later upsert is compared with this same value and so
  // proves that the id stays.
  ServiceRoute want{route->ID, mcp.ID, "mcp.example.org", "127.0.0.1:7000", "service_sse", "active",
                    100,       100};
  EXPECT_EQ(*route, want);
  ASSERT_TRUE(q().services.UpsertServiceRoute(
      ctx_, {NewID(), search.ID, "a-search.example.org", "127.0.0.1:7100", "http", 100, 100}));
  ASSERT_TRUE(q().services.UpsertServiceRoute(
      ctx_, {NewID(), docs.ID, "docs.example.org", "127.0.0.1:7200", "http", 100, 100}));

  // A disabled route drops out of the list.
  ASSERT_TRUE(pool_->ExecContext(
      ctx_, "UPDATE service_route SET status = 'disabled' WHERE workload_id = $1",
      dbx::Args(mcp.ID)));
  auto listed = q().services.ListActiveServiceRoutes(ctx_);
  ASSERT_TRUE(listed) << listed.error().Message();
  std::vector<std::string> hosts;
  for (const auto& r : *listed) hosts.push_back(r.Host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"a-search.example.org", "docs.example.org"}));

  // The second upsert for the workload moves the route and makes it active
  // again under its first id and creation instant.
  auto moved = q().services.UpsertServiceRoute(
      ctx_, {NewID(), mcp.ID, "gw.example.org", "127.0.0.1:7001", "service_sse", 900, 900});
  ASSERT_TRUE(moved) << moved.error().Message();
  // Only these three fields change. The id, the creation at 100 and the active status carry over
  // from the first upsert, although the route was disabled in between.
  want.Host = "gw.example.org";
  want.Target = "127.0.0.1:7001";
  want.UpdatedAt = 900;
  EXPECT_EQ(*moved, want);
  EXPECT_EQ(q().services.ListActiveServiceRoutes(ctx_)->size(), 3u);

  // A host another workload's route holds is refused, and the route stays.
  auto clash = q().services.UpsertServiceRoute(
      ctx_, {NewID(), mcp.ID, "docs.example.org", "127.0.0.1:7002", "service_sse", 950, 950});
  ASSERT_FALSE(clash);
  // The upsert gives way only on the workload; a host held by another workload's route still
  // breaks a unique rule.
  EXPECT_TRUE(IsUniqueViolation(clash.error()));
  auto kept = q().services.ListActiveServiceRoutes(ctx_);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 3u);
  EXPECT_EQ(kept->back(), want);  // gw.example.org sorts last
  auto orphan =
      q().services.UpsertServiceRoute(ctx_, {NewID(), NewID(), "x.example.org", "t", "http", 1, 1});
  // 23503 is PostgreSQL's foreign key violation: the workload id is unknown.
  EXPECT_EQ(orphan.error().SqlState(), "23503");

  ASSERT_TRUE(pool_->ExecContext(ctx_, "DELETE FROM service_route"));
  auto none = q().services.ListActiveServiceRoutes(ctx_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace steerd::db
