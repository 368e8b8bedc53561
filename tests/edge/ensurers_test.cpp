/*
 * Runs the route and mail ensurers against PostgreSQL tables and reads the rows back through the
 * generated-style queries. Both ensurers can be called again for something that exists, but they
 * differ in what they then do: a route is brought up to date and reactivated, whereas a mail row
 * is left alone. Each also has a case where another tenant already holds the name, and the call
 * must fail.
 */
#include "edge/ensurers.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/queries.h"
#include "support/tenant/pg_fixture.h"
#include "support/tenant/rows.h"

namespace steerd::edge {
namespace {

class EnsurersTest : public testrows::TenantTablesTest {
 protected:
  // A failure is recorded with EXPECT because gtest's ASSERT macros cannot be used in a function
  // that returns a value. The test then goes on with an empty id.
  std::string MustTenant(const std::string& slug) {
    auto id = testrows::Tenant(*pool_, slug);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : std::string();
  }

  // Looks the route up by exact host. On failure it returns a default row, so the caller's own
  // comparisons still run.
  db::TenantRoute MustRoute(const std::string& host) {
    auto r = db::New(*pool_).routes.GetRouteByHost(ctx_, host);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : db::TenantRoute{};
  }
};

TEST_F(EnsurersTest, RouteIsInsertedThenUpdatedInPlace) {
  DBRouteEnsurer routes(db::New(*pool_).routes);
  const std::string acme = MustTenant("acme");
  ASSERT_TRUE(
      routes.EnsureRoute(ctx_, {acme, "acme.example.test", "hosted_internal", "127.0.0.1:9001"}));
  const auto first = MustRoute("acme.example.test");
  EXPECT_EQ(first.TenantID, acme);
  EXPECT_EQ(first.UpstreamKind, "hosted_internal");
  EXPECT_EQ(first.UpstreamTarget, "127.0.0.1:9001");
  EXPECT_EQ(first.Status, "active");
  // Equal stamps mark a row that has been inserted but not yet updated.
  EXPECT_EQ(first.CreatedAt, first.UpdatedAt);

  // A disabled route comes back active, pointed at the new target.
  ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE tenant_route SET status = 'disabled'"));
  // Lets the clock move on, since the strict comparison of UpdatedAt below would fail if both
  // writes got the same stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(routes.EnsureRoute(ctx_, {acme, "acme.example.test", "wireguard", "10.79.1.2:8080"}));
  const auto second = MustRoute("acme.example.test");
  // The same ID and creation time show that the row was updated, not deleted and inserted anew.
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  EXPECT_GT(second.UpdatedAt, first.UpdatedAt);
  EXPECT_EQ(second.UpstreamKind, "wireguard");
  EXPECT_EQ(second.UpstreamTarget, "10.79.1.2:8080");
  EXPECT_EQ(second.Status, "active");

  // Hosts are compared exactly: another spelling is another route.
  ASSERT_TRUE(
      routes.EnsureRoute(ctx_, {acme, "ACME.example.test", "hosted_internal", "127.0.0.1:9001"}));
  EXPECT_NE(MustRoute("ACME.example.test").ID, first.ID);
}

TEST_F(EnsurersTest, RouteOfAnotherTenantIsNotTakenOver) {
  DBRouteEnsurer routes(db::New(*pool_).routes);
  const std::string owner = MustTenant("owner");
  const std::string intruder = MustTenant("intruder");
  ASSERT_TRUE(
      routes.EnsureRoute(ctx_, {owner, "shop.example.test", "hosted_internal", "127.0.0.1:9001"}));
  const auto before = MustRoute("shop.example.test");

  auto refused = routes.EnsureRoute(
      ctx_, {intruder, "shop.example.test", "hosted_internal", "127.0.0.1:9666"});
  ASSERT_FALSE(refused);
  // The kind of error tells a host owned by someone else from a database failure, and the message
  // names both tenants.
  EXPECT_TRUE(refused.error().Is(ErrorKind::kConflict));
  EXPECT_EQ(refused.error().Message(), "conflict: host \"shop.example.test\" is routed to tenant " +
                                           owner + ", not to tenant " + intruder);
  // Reads the route again to show that the refused call changed neither its owner nor its target.
  EXPECT_EQ(MustRoute("shop.example.test"), before);
}

TEST_F(EnsurersTest, MailAddressIsMadeOnce) {
  DBMailEnsurer mail(db::New(*pool_).mail, "mail.example.test");
  const std::string acme = MustTenant("Acme");
  ASSERT_TRUE(mail.EnsureAddress(ctx_, acme, "Acme"));
  auto row = db::New(*pool_).mail.GetTenantMailByTenant(ctx_, acme);
  ASSERT_TRUE(row) << row.error().Message();
  // The address joins the name passed in and the ensurer's domain with "@", keeping the capital
  // letter.
  EXPECT_EQ(row->Address, "Acme@mail.example.test");
  EXPECT_EQ(row->ForwardTo, std::nullopt);
  EXPECT_EQ(row->IngestEnabled, 0);
  EXPECT_EQ(row->Status, "active");

  // An existing row stays as it is, whatever its status or address.
  ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE tenant_mail SET status = 'suspended'"));
  // For a tenant without a row this ensurer would produce a different address, so an unchanged one
  // below proves that the existing row won.
  DBMailEnsurer other_domain(db::New(*pool_).mail, "elsewhere.test");
  ASSERT_TRUE(other_domain.EnsureAddress(ctx_, acme, "Acme"));
  auto kept = db::New(*pool_).mail.GetTenantMailByTenant(ctx_, acme);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->ID, row->ID);
  EXPECT_EQ(kept->Address, "Acme@mail.example.test");
  EXPECT_EQ(kept->Status, "suspended");
  // The lookup by tenant yields one row and could hide a second, so the rows are counted as well.
  auto rows = testrows::Count(*pool_, "tenant_mail", "tenant_id", acme);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 1);

  // An address another tenant holds fails on its unique index.
  const std::string twin = MustTenant("twin");
  // The twin has no mail row yet, so an insert is attempted; passing "Acme" instead of its own
  // slug makes the address collide with the first tenant's.
  auto taken = mail.EnsureAddress(ctx_, twin, "Acme");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(IsUniqueViolation(taken.error()));
}

}  // namespace
}  // namespace steerd::edge
