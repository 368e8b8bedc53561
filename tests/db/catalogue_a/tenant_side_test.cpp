// The per-tenant side tables: the deployment row, the public routes, the mail
// address and the sign-in settings.

#include <gmock/gmock.h>

#include <functional>
#include <string_view>
#include <vector>

#include "core/tenant_state.h"
#include "fixture.h"
#include "support/pg/recording_db.h"

namespace steerd::db {
namespace {

class TenantSideStatementsTest : public testing::CatalogueTest {
 protected:
  CreateDeploymentParams Deployment(const std::string& tenant_id) {
    return {NewID(),   tenant_id, "app:1", "app:0", "stable", "ring-1",
            "running", "error",   "boom",  100,     100};
  }

  CreateRouteParams Route(const std::string& tenant_id, const std::string& host,
                          const std::string& status = "active") {
    return {NewID(), tenant_id, host, "workload", "127.0.0.1:9000", status, 100, 100};
  }

  static std::vector<std::string> Hosts(const std::vector<TenantRoute>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.Host);
    return out;
  }
};

TEST_F(TenantSideStatementsTest, DeploymentDesiredActualAndPinKeepTheirOwnColumns) {
  Tenant t = MakeTenant("acme");
  auto p = Deployment(t.ID);
  auto created = q().deployments.CreateDeployment(ctx_, p);
  ASSERT_TRUE(created) << created.error().Message();
  TenantDeployment want{p.ID,      t.ID,    "app:1", "app:0", "stable", "ring-1",
                        "running", "error", "boom",  100,     100,      std::nullopt};
  EXPECT_EQ(*created, want);
  EXPECT_EQ(*q().deployments.GetDeploymentByTenant(ctx_, t.ID), want);

  auto pinned = q().deployments.SetDeploymentImagePin(ctx_, {t.ID, "app:pinned", 200});
  ASSERT_TRUE(pinned) << pinned.error().Message();
  want.ImagePin = "app:pinned";
  want.UpdatedAt = 200;
  EXPECT_EQ(*pinned, want);

  auto desired = q().deployments.UpdateDeploymentDesired(
      ctx_, {t.ID, "app:2", "beta", "ring-0", "stopped", 300});
  ASSERT_TRUE(desired) << desired.error().Message();
  want.DesiredImage = "app:2";
  want.ReleaseChannel = "beta";
  want.RolloutRing = "ring-0";
  want.DesiredState = "stopped";
  want.UpdatedAt = 300;
  EXPECT_EQ(*desired, want);  // pin, actual image, actual state and error stay

  auto ok =
      q().deployments.UpdateDeploymentActual(ctx_, {t.ID, "app:2", "running", std::nullopt, 400});
  ASSERT_TRUE(ok) << ok.error().Message();
  want.ActualImage = "app:2";
  want.ActualState = "running";
  want.LastError = std::nullopt;
  want.UpdatedAt = 400;
  EXPECT_EQ(*ok, want);
  auto cleared = q().deployments.UpdateDeploymentActual(
      ctx_, {t.ID, std::nullopt, "error", "pull failed", 500});
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->ActualImage.has_value());
  EXPECT_EQ(cleared->LastError, "pull failed");

  auto unpinned = q().deployments.SetDeploymentImagePin(ctx_, {t.ID, std::nullopt, 600});
  ASSERT_TRUE(unpinned);
  EXPECT_FALSE(unpinned->ImagePin.has_value());
  EXPECT_EQ(unpinned->DesiredImage, "app:2");

  // One deployment per tenant; a tenant without one finds no row anywhere.
  EXPECT_TRUE(IsUniqueViolation(q().deployments.CreateDeployment(ctx_, Deployment(t.ID)).error()));
  EXPECT_EQ(q().deployments.CreateDeployment(ctx_, Deployment(NewID())).error().SqlState(),
            "23503");
  Tenant bare = MakeTenant("bare");
  EXPECT_TRUE(q().deployments.GetDeploymentByTenant(ctx_, bare.ID).error().Is(ErrorKind::kNoRows));
  EXPECT_TRUE(q().deployments.SetDeploymentImagePin(ctx_, {bare.ID, "x", 1})
                  .error()
                  .Is(ErrorKind::kNoRows));
  EXPECT_TRUE(q().deployments.UpdateDeploymentActual(ctx_, {bare.ID, {}, "running", {}, 1})
                  .error()
                  .Is(ErrorKind::kNoRows));
  EXPECT_TRUE(q().deployments.UpdateDeploymentDesired(ctx_, {bare.ID, "a", "b", "c", "running", 1})
                  .error()
                  .Is(ErrorKind::kNoRows));
}

TEST_F(TenantSideStatementsTest, RoutesByHostTenantAndStatus) {
  Tenant a = MakeTenant("a");
  Tenant b = MakeTenant("b");
  EXPECT_TRUE(q().routes.ListActiveRoutes(ctx_)->empty());

  auto created = q().routes.CreateRoute(ctx_, Route(a.ID, "b.example.org"));
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_TRUE(q().routes.CreateRoute(ctx_, Route(a.ID, "a.example.org", "disabled")));
  ASSERT_TRUE(q().routes.CreateRoute(ctx_, Route(b.ID, "c.example.org")));
  ASSERT_TRUE(q().routes.CreateRoute(ctx_, Route(b.ID, "0.example.org", "pending")));

  EXPECT_EQ(Hosts(*q().routes.ListActiveRoutes(ctx_)),
            (std::vector<std::string>{"b.example.org", "c.example.org"}));
  EXPECT_EQ(Hosts(*q().routes.ListRoutesByTenant(ctx_, a.ID)),
            (std::vector<std::string>{"a.example.org", "b.example.org"}));

  EXPECT_EQ(*q().routes.GetRouteByHost(ctx_, "b.example.org"), *created);
  for (const char* miss : {"B.example.org", " b.example.org", "b.example.org."}) {
    EXPECT_TRUE(q().routes.GetRouteByHost(ctx_, miss).error().Is(ErrorKind::kNoRows)) << miss;
  }

  // A host is unique over all tenants.
  auto taken = q().routes.CreateRoute(ctx_, Route(b.ID, "b.example.org"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(IsUniqueViolation(taken.error()));

  auto updated =
      q().routes.UpdateRoute(ctx_, {created->ID, "redirect", "https://x", "disabled", 900});
  ASSERT_TRUE(updated) << updated.error().Message();
  TenantRoute want = *created;
  want.UpstreamKind = "redirect";
  want.UpstreamTarget = "https://x";
  want.Status = "disabled";
  want.UpdatedAt = 900;
  EXPECT_EQ(*updated, want);  // host, tenant and creation stay
  EXPECT_EQ(Hosts(*q().routes.ListActiveRoutes(ctx_)), (std::vector<std::string>{"c.example.org"}));
  EXPECT_TRUE(q().routes.UpdateRoute(ctx_, {NewID(), "workload", "t", "active", 1})
                  .error()
                  .Is(ErrorKind::kNoRows));

  // Deleting takes every route of the tenant, whatever its status, and only those.
  ASSERT_TRUE(q().routes.DeleteRoutesByTenant(ctx_, a.ID));
  EXPECT_TRUE(q().routes.ListRoutesByTenant(ctx_, a.ID)->empty());
  EXPECT_EQ(q().routes.ListRoutesByTenant(ctx_, b.ID)->size(), 2u);
  EXPECT_TRUE(q().routes.DeleteRoutesByTenant(ctx_, a.ID));
}

// Which tenants are not to run is one rule: the edge serves none of their
// routes, a pass stops them (but an archived ephemeral one, its teardown's)
// and may record them stopped, and it starts none of them. A tenant to run
// recorded stopped is off the edge until a pass starts it again.
TEST_F(TenantSideStatementsTest, TenantsNotToRunAreOneSetForTheEdgeTheStopAndTheStart) {
  struct Case {
    std::string state;
    int ephemeral;
  };
  std::vector<Case> cases;
  for (std::string_view state :
       {kStateProvisioning, kStateActive, kStateSuspended, kStateArchived, kStateFailed}) {
    for (int ephemeral : {0, 1}) cases.push_back({std::string(state), ephemeral});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + (c.ephemeral ? " ephemeral" : ""));
    ASSERT_TRUE(pool_->ExecContext(ctx_, "TRUNCATE tenant, managed_workload CASCADE"));
    const bool not_to_run = NotToRun(c.state);
    const bool stopped_by_pass = not_to_run && !(c.state == kStateArchived && c.ephemeral);
    Tenant t = MakeTenant("rule", c.state);
    ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE tenant SET ephemeral = $2 WHERE id = $1",
                                   dbx::Args(t.ID, c.ephemeral)));
    ASSERT_TRUE(q().deployments.CreateDeployment(ctx_, Deployment(t.ID)));
    ASSERT_TRUE(q().routes.CreateRoute(ctx_, Route(t.ID, "rule.example.org")));

    EXPECT_EQ(q().routes.ListActiveRoutes(ctx_)->size(), not_to_run ? 0u : 1u);
    auto kept = q().routes.ListKeptRoutes(ctx_);
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_EQ(kept->size(), !not_to_run || stopped_by_pass ? 1u : 0u);
    if (!kept->empty()) {
      EXPECT_EQ(kept->front().served, !not_to_run);
    }
    auto standby = q().deployments.ListStandbyDeployments(ctx_, {100, ""});
    ASSERT_TRUE(standby) << standby.error().Message();
    EXPECT_EQ(standby->size(), stopped_by_pass ? 1u : 0u);

    auto recorded = q().deployments.SetDeploymentStopped(ctx_, {t.ID, 200});
    EXPECT_EQ(recorded.has_value(), not_to_run);
    if (!recorded) {
      EXPECT_TRUE(recorded.error().Is(ErrorKind::kNoRows)) << recorded.error().Message();
      ASSERT_TRUE(q().deployments.UpdateDeploymentActual(ctx_, {t.ID, {}, "stopped", {}, 200}));
    }
    EXPECT_TRUE(q().routes.ListActiveRoutes(ctx_)->empty());
    EXPECT_TRUE(q().routes.ListKeptRoutes(ctx_)->empty());
    standby = q().deployments.ListStandbyDeployments(ctx_, {100, ""});
    ASSERT_TRUE(standby) << standby.error().Message();
    EXPECT_EQ(standby->size(), c.state == kStateActive ? 1u : 0u);

    // A stop whose record carries an error is listed again until it is
    // cleared; the error is written only while the tenant is not to run.
    auto failed = q().deployments.SetStoppedDeploymentError(ctx_, {t.ID, "stop: busy", 300});
    EXPECT_EQ(failed.has_value(), not_to_run);
    if (failed) {
      EXPECT_EQ(failed->LastError, "stop: busy");
    }
    standby = q().deployments.ListStandbyDeployments(ctx_, {100, ""});
    ASSERT_TRUE(standby) << standby.error().Message();
    EXPECT_EQ(standby->size(), c.state == kStateActive || stopped_by_pass ? 1u : 0u);
    EXPECT_EQ(q().deployments.SetStoppedDeploymentError(ctx_, {t.ID, {}, 400}).has_value(),
              not_to_run);
    EXPECT_EQ(q().deployments.ListStandbyDeployments(ctx_, {100, ""})->size(),
              c.state == kStateActive ? 1u : 0u);
    EXPECT_TRUE(q().routes.ListActiveRoutes(ctx_)->empty());
  }
}

// The tenants to stop or start are read by slug, at most the limit, after
// the slug given.
TEST_F(TenantSideStatementsTest, TenantsToStopOrStartAreReadOnAfterAGivenSlug) {
  for (const char* slug : {"c", "a", "d", "b"}) {
    Tenant t = MakeTenant(slug, slug[0] % 2 ? "suspended" : "active");
    auto dep = Deployment(t.ID);
    dep.ActualState = slug[0] % 2 ? "running" : "stopped";
    ASSERT_TRUE(q().deployments.CreateDeployment(ctx_, dep));
  }
  MakeTenant("e", "suspended");  // without a deployment: nothing to stop
  auto slugs = [&](int32_t limit, const std::string& after) {
    std::vector<std::string> out;
    auto rows = q().deployments.ListStandbyDeployments(ctx_, {limit, after});
    EXPECT_TRUE(rows) << rows.error().Message();
    for (const auto& r : rows.value_or(std::vector<ListStandbyDeploymentsRow>{})) {
      out.push_back(r.tenant.Slug);
    }
    return out;
  };
  EXPECT_THAT(slugs(2, ""), ::testing::ElementsAre("a", "b"));
  EXPECT_THAT(slugs(2, "b"), ::testing::ElementsAre("c", "d"));
  EXPECT_THAT(slugs(100, "bb"), ::testing::ElementsAre("c", "d"));
  EXPECT_THAT(slugs(100, "d"), ::testing::IsEmpty());
}

// A statement of the pass that tells the tenants not to run from the rest
// looks each row's tenant up by its key. Archived tenants are never removed:
// a subplan run for every row over the set of all tenants not to run, once
// that set outgrows the memory a hashed look-up may take, makes a pass
// quadratic in the tenants ever archived.
TEST_F(TenantSideStatementsTest, TenantsNotToRunAreLookedUpByKeyHoweverManyWereArchived) {
  // 10,000 served tenants and 20,000 archived ones, whose rows stay: their
  // deployments recorded stopped, their routes kept. One archived tenant in
  // ten is a preview, the teardown's.
  for (const char* sql : {
           "INSERT INTO tenant (id, slug, display_name, state, hosting_kind, kind, ephemeral, "
           "created_at, updated_at) SELECT gen_random_uuid(), 't-' || n, 'T', "
           "CASE WHEN n > 10000 THEN 'archived' ELSE 'active' END, 'hosted', "
           "CASE WHEN n > 10000 AND n % 10 = 0 THEN 'preview' ELSE 'tenant' END, "
           "CASE WHEN n > 10000 AND n % 10 = 0 THEN 1 ELSE 0 END, n, n "
           "FROM generate_series(1, 30000) n",
           "INSERT INTO tenant_deployment (id, tenant_id, desired_image, release_channel, "
           "rollout_ring, desired_state, actual_state, created_at, updated_at) SELECT "
           "gen_random_uuid(), id, 'app:1', 'stable', 'ring-1', 'running', "
           "CASE WHEN state = 'active' THEN 'running' ELSE 'stopped' END, 1, 1 FROM tenant",
           "INSERT INTO tenant_route (id, tenant_id, host, upstream_kind, upstream_target, status, "
           "created_at, updated_at) SELECT gen_random_uuid(), id, slug || '.example.org', "
           "'workload', '127.0.0.1:9000', 'active', 1, 1 FROM tenant",
           "ANALYZE tenant, tenant_deployment, tenant_route",
       }) {
    auto st = pool_->ExecContext(ctx_, sql);
    ASSERT_TRUE(st) << st.error().Message() << "\n" << sql;
  }
  testpg::RecordingDB rec(*pool_);
  Queries recorded = New(rec, cipher_);
  auto rows = [](const auto& r) -> int64_t { return r ? static_cast<int64_t>(r->size()) : -1; };
  // A subplan run for each row (not hashed) that reads tenant other than by
  // its key, or materializes what it read to read it again.
  constexpr std::string_view kScanPerRow =
      "$.** ? (@.\"Parent Relationship\" == \"SubPlan\" && "
      "!(@.\"Subplan Name\" starts with \"hashed\")).** ? "
      "((@.\"Relation Name\" == \"tenant\" && !(@.\"Index Name\" == \"tenant_pkey\")) || "
      "@.\"Node Type\" == \"Materialize\")";
  // A read of tenant other than through the index of the archived ephemeral
  // tenants, which would go through the other archived ones too.
  constexpr std::string_view kPastOtherArchived =
      "$.** ? (@.\"Relation Name\" == \"tenant\" && "
      "!(@.\"Index Name\" == \"idx_tenant_archived_ephemeral\"))";
  // A read of the tenants or their deployments that the server expects to
  // yield more rows than there are served tenants (10,000, estimated a little
  // above that), which only the archived ones make up: the tenants to stop or
  // start are found among the few whose deployment disagrees with their
  // state, not among every archived one.
  constexpr std::string_view kPastEveryArchived =
      "$.** ? ((@.\"Relation Name\" == \"tenant\" || "
      "@.\"Relation Name\" == \"tenant_deployment\") && "
      "@.\"Plan Rows\" > 15000)";
  // A read of every route, most of them the archived tenants': the routes
  // served or kept are read from the tenants to run and the few being
  // stopped, each tenant's by its key.
  constexpr std::string_view kEveryRoute =
      "$.** ? (@.\"Relation Name\" == \"tenant_route\" && @.\"Plan Rows\" > 15000)";
  struct Case {
    const char* name;
    std::function<int64_t()> run;  // the rows it read
    int64_t rows;
    std::vector<std::string_view> faults;  // JSON paths into its plan that must find nothing
  };
  const Case cases[] = {
      {"ListActiveRoutes",
       [&] { return rows(recorded.routes.ListActiveRoutes(ctx_)); },
       10000,
       {kScanPerRow, kEveryRoute}},
      {"ListKeptRoutes",
       [&] { return rows(recorded.routes.ListKeptRoutes(ctx_)); },
       10000,
       {kScanPerRow, kEveryRoute}},
      {"ListStandbyDeployments",
       [&] {
         return rows(recorded.deployments.ListStandbyDeployments(ctx_, {100, ""}));
       },
       0,
       {kScanPerRow, kPastEveryArchived}},
      {"ListArchivedEphemeralTenants",
       [&] {
         return rows(recorded.tenants.ListArchivedEphemeralTenants(ctx_, {100, ""}));
       },
       100,
       {kScanPerRow, kPastOtherArchived}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.rows);
    // The least memory a hashed look-up may take: what a set of many
    // archived tenants comes to outgrow.
    auto tx = pool_->Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE((*tx)->ExecContext(ctx_, "SET LOCAL work_mem = '64kB'"));
    auto plan = (*tx)->QueryRowContext(ctx_, "EXPLAIN (FORMAT JSON) " + rec.sql, rec.args);
    ASSERT_TRUE(plan) << plan.error().Message();
    std::string json(plan->Text(0));
    for (std::string_view fault : c.faults) {
      auto found = (*tx)->QueryRowContext(ctx_, "SELECT jsonb_path_exists($1::jsonb, $2::jsonpath)",
                                          dbx::Args(json, std::string(fault)));
      ASSERT_TRUE(found) << found.error().Message();
      bool exists = true;
      ASSERT_TRUE(found->Scan(exists));
      EXPECT_FALSE(exists) << fault << "\n" << json;
    }
    ASSERT_TRUE((*tx)->Rollback(ctx_));
  }
}

TEST_F(TenantSideStatementsTest, MailAddressStaysWhileForwardingChanges) {
  Tenant t = MakeTenant("acme");
  auto created = q().mail.CreateTenantMail(
      ctx_, {NewID(), t.ID, "acme@example.org", "ops@acme.test", 1, "active", 100, 100});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->Address, "acme@example.org");
  EXPECT_EQ(created->ForwardTo, "ops@acme.test");
  EXPECT_EQ(created->IngestEnabled, 1);
  EXPECT_EQ(*q().mail.GetTenantMailByTenant(ctx_, t.ID), *created);

  auto updated = q().mail.UpdateTenantMail(ctx_, {t.ID, std::nullopt, 0, "disabled", 200});
  ASSERT_TRUE(updated) << updated.error().Message();
  TenantMail want = *created;
  want.ForwardTo = std::nullopt;
  want.IngestEnabled = 0;
  want.Status = "disabled";
  want.UpdatedAt = 200;
  EXPECT_EQ(*updated, want);

  Tenant other = MakeTenant("other");
  struct Case {
    const char* name;
    CreateTenantMailParams p;
    std::string sqlstate;
  };
  for (const Case& c : {
           Case{"second row of a tenant",
                {NewID(), t.ID, "x@example.org", {}, 0, "active", 1, 1},
                "23505"},
           Case{"taken address",
                {NewID(), other.ID, "acme@example.org", {}, 0, "active", 1, 1},
                "23505"},
           Case{"flag outside 0 and 1",
                {NewID(), other.ID, "o@example.org", {}, 2, "active", 1, 1},
                "23514"},
           Case{"unknown tenant",
                {NewID(), NewID(), "n@example.org", {}, 0, "active", 1, 1},
                "23503"},
       }) {
    auto r = q().mail.CreateTenantMail(ctx_, c.p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().SqlState(), c.sqlstate) << c.name;
  }
  EXPECT_EQ(q().mail.UpdateTenantMail(ctx_, {t.ID, {}, 3, "active", 300}).error().SqlState(),
            "23514");
  EXPECT_TRUE(q().mail.GetTenantMailByTenant(ctx_, other.ID).error().Is(ErrorKind::kNoRows));
  EXPECT_TRUE(q().mail.UpdateTenantMail(ctx_, {other.ID, {}, 0, "active", 1})
                  .error()
                  .Is(ErrorKind::kNoRows));
}

TEST_F(TenantSideStatementsTest, SignInRowInTheStatementsColumnOrder) {
  Tenant t = MakeTenant("acme");
  CreateTenantAuthParams p{NewID(),           t.ID,         "broker",
                           std::nullopt,      t.ID,         std::nullopt,
                           std::nullopt,      std::nullopt, R"(["microsoft","google"])",
                           "admin@acme.test", 100,          200};
  auto created = q().auth.CreateTenantAuth(ctx_, p);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->ID, p.ID);
  EXPECT_EQ(created->TenantID, t.ID);
  EXPECT_EQ(created->Mode, "broker");
  EXPECT_FALSE(created->Issuer.has_value());
  EXPECT_EQ(created->Audience, t.ID);
  EXPECT_EQ(created->Providers, R"(["microsoft","google"])");
  EXPECT_EQ(created->SignupAdminEmail, "admin@acme.test");
  EXPECT_EQ(created->CreatedAt, 100);
  EXPECT_EQ(created->UpdatedAt, 200);

  // A tenant's own provider fills the other columns.
  Tenant own = MakeTenant("own");
  ASSERT_TRUE(q().auth.CreateTenantAuth(
      ctx_, {NewID(), own.ID, "oidc", "https://idp.test", "aud", "https://idp.test/jwks", "client",
             "openid email", std::nullopt, std::nullopt, 1, 1}));
  auto got = q().auth.GetTenantAuth(ctx_, own.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Issuer, "https://idp.test");
  EXPECT_EQ(got->JwksUri, "https://idp.test/jwks");
  EXPECT_EQ(got->ClientID, "client");
  EXPECT_EQ(got->Scopes, "openid email");
  EXPECT_FALSE(got->Providers.has_value());

  EXPECT_EQ(static_cast<const TenantAuthColumns&>(*q().auth.GetTenantAuth(ctx_, t.ID)),
            static_cast<const TenantAuthColumns&>(*created));
  auto again = p;
  again.ID = NewID();
  EXPECT_TRUE(IsUniqueViolation(q().auth.CreateTenantAuth(ctx_, again).error()));
  EXPECT_TRUE(q().auth.GetTenantAuth(ctx_, MakeTenant("none").ID).error().Is(ErrorKind::kNoRows));
}

}  // namespace
}  // namespace steerd::db
