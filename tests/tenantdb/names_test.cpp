#include "tenantdb/names.h"

#include <gtest/gtest.h>

#include "tenantdb/dsn.h"
#include "tenantdb/manager.h"

namespace steerd::tenantdb {
namespace {

TEST(TenantNames, SanitiseSlugs) {
  struct Case {
    std::string slug;
    std::string name;
  } cases[] = {
      {"Acme-Corp", "vyr_t_acme_corp"},
      {"----", "vyr_t_x"},
      {"", "vyr_t_x"},
      {"z\xc3\xbcrich", "vyr_t_z_rich"},  // one "_" for one non-ASCII letter
      {"a\xe2\x82\xac\xe2\x82\xac"
       "b",
       "vyr_t_a__b"},  // runs are not collapsed
      {"9lives", "vyr_t_9lives"},
      {"__a__", "vyr_t_a"},
      {"\xe2\x84\xaa"
       "elvin",
       "vyr_t_kelvin"},  // the Kelvin sign lower-cases to k
      {"a\xff"
       "b",
       "vyr_t_a_b"},  // an invalid byte is one character
      {"a\xc1\xa1"
       "b",
       "vyr_t_a__b"},  // an overlong "a" is two invalid bytes
      {"Robert'); DROP TABLE x;--", "vyr_t_robert____drop_table_x"},
  };
  for (const auto& c : cases) {
    Names n = TenantNames(c.slug);
    EXPECT_EQ(n.database, c.name) << c.slug;
    EXPECT_EQ(n.role, c.name) << c.slug;
  }
}

TEST(TenantNames, LongSlugsStayDistinctWithinTheIdentifierLimit) {
  std::string head(57, 'a');
  EXPECT_EQ(TenantNames(head).database, "vyr_t_" + head);  // 63 bytes: kept whole

  Names one = TenantNames(head + "-one");
  Names two = TenantNames(head + "-two");
  EXPECT_NE(one.database, two.database);
  for (const Names& n : {one, two}) {
    EXPECT_EQ(n.database.size(), kMaxIdentifierBytes);
    EXPECT_EQ(n.database.substr(0, 54), ("vyr_t_" + head).substr(0, 54));
  }
  EXPECT_EQ(TenantNames(head + "-one").database, one.database);  // stable
}

TEST(TenantSecrets, DerivedFromSecretAndTenantID) {
  const std::string id = "0190f3a4-7b1c-7def-8abc-0123456789ab";
  // Tenants' tokens are signed with this key: its derivation must never move.
  EXPECT_EQ(RolePassword("secret-1", id), "804c3c92d3ff073887d199c505778329");
  EXPECT_EQ(SigningKey("secret-1", id),
            "5329e76617bdef18bb8bab69fd690f745aa7e746a1d10a0d1731c84f39536aee");
  EXPECT_NE(RolePassword("secret-1", id), RolePassword("secret-1", id + "x"));
  EXPECT_NE(RolePassword("secret-2", id), RolePassword("secret-1", id));
  EXPECT_NE(SigningKey("secret-1", id).substr(0, 32), RolePassword("secret-1", id));
}

Manager WithAdmin(std::string admin_dsn) {
  Settings s;
  s.AdminDSN = std::move(admin_dsn);
  s.AppHost = "db.app:5432";
  s.Secret = "secret-1";
  return Manager(s);
}

TEST(DescribeDatabase, ConnectionForms) {
  const std::string id = "0190f3a4-7b1c-7def-8abc-0123456789ab";
  const std::string pw = "804c3c92d3ff073887d199c505778329";
  struct Case {
    std::string admin;
    std::string direct;
  } cases[] = {
      {"postgres://admin:s%40cret@db.internal:6432/postgres?sslmode=require",
       "postgres://vyr_t_acme:" + pw + "@db.internal:6432/vyr_t_acme?sslmode=require"},
      {"  postgresql://admin@[::1]:5432/postgres  ",
       "postgres://vyr_t_acme:" + pw + "@[::1]:5432/vyr_t_acme?sslmode=disable"},
      {"postgres://admin@h/postgres?sslmode=",
       "postgres://vyr_t_acme:" + pw + "@h/vyr_t_acme?sslmode=disable"},
      {"postgres:///postgres?host=/run/postgresql", ""},    // no host
      {"host=db.internal user=admin dbname=postgres", ""},  // not a URL
  };
  for (const auto& c : cases) {
    auto db = WithAdmin(c.admin).DescribeDatabase(id, "Acme");
    EXPECT_EQ(db.Cluster, "default");
    EXPECT_EQ(db.DBName, "vyr_t_acme");
    EXPECT_EQ(db.AppDSN, "postgres://vyr_t_acme:" + pw + "@db.app:5432/vyr_t_acme?sslmode=disable")
        << c.admin;
    EXPECT_EQ(db.DirectDSN, c.direct) << c.admin;
  }
}

TEST(ConnectionURL, EncodesUserPasswordAndMode) {
  EXPECT_EQ(ConnectionURL("vyr_mcp", "it's a:b@c/d%", "h:1", "vyr_mcp", "verify full"),
            "postgres://vyr_mcp:it%27s%20a%3Ab%40c%2Fd%25@h:1/vyr_mcp?sslmode=verify%20full");
}

TEST(AdminDSNFor, ReplacesOnlyTheDatabase) {
  struct Case {
    std::string admin;
    std::string want;
  } cases[] = {
      {"postgres://admin:pw@h:5/postgres?sslmode=require&connect_timeout=5",
       "postgres://admin:pw@h:5/vyr_t_a?sslmode=require&connect_timeout=5"},
      {"postgres://admin@h", "postgres://admin@h/vyr_t_a"},
      {"postgres://admin@h?sslmode=disable#x", "postgres://admin@h/vyr_t_a?sslmode=disable#x"},
  };
  for (const auto& c : cases) {
    auto got = WithAdmin(c.admin).AdminDSNFor("vyr_t_a");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  auto kv = WithAdmin("host=h user=admin dbname=postgres").AdminDSNFor("vyr_t_a");
  ASSERT_TRUE(kv) << kv.error().Message();
  EXPECT_NE(kv->find("dbname='vyr_t_a'"), std::string::npos) << *kv;
  EXPECT_NE(kv->find("host='h'"), std::string::npos) << *kv;
  EXPECT_FALSE(WithAdmin("postgres://admin@h/\x01").AdminDSNFor("x"));
}

TEST(Manager, SigningKeyAndDescriptionNeedNoServer) {
  Manager m = WithAdmin("postgres://admin@127.0.0.1:1/postgres");
  EXPECT_EQ(m.AccessSigningKey("t-1"), SigningKey("secret-1", "t-1"));
  EXPECT_EQ(m.DescribeDatabase("t-1", "a").AppDSN, m.DescribeDatabase("t-1", "a").AppDSN);
}

TEST(Manager, RefusesBadInputBeforeTouchingTheServer) {
  // Port 1 on loopback refuses, so any attempt would show as "open ...".
  Manager m = WithAdmin("postgres://admin@127.0.0.1:1/postgres?connect_timeout=2");
  Context ctx = Context::Background();
  reconcile::ImportRecord two{{{"import_session", "[]"}, {"import_file", "[]"}}};
  reconcile::ImportRecord foreign{
      {{"import_session", "[]"}, {"import_file", "[]"}, {"tenant_secrets", "[]"}}};
  auto status = [](const auto& r) -> Status {
    if (r) return {};
    return Fail(r.error());
  };
  struct Case {
    Status got;
    std::string want;
  } cases[] = {
      {m.RestoreImportRecord(ctx, "t", "a", two), "import record carries 2 tables, want 3"},
      {m.RestoreImportRecord(ctx, "t", "a", foreign),
       "tenant_secrets is not part of a tenant's import record"},
      {status(m.EnsureMCPDatabase(ctx, " \t ")), "MCP database password is empty"},
      {status(m.EnsureMCPDatabase(ctx, "one\ntwo")), "MCP database password must be a single line"},
      {status(m.EnsureMCPDatabase(ctx, "one\rtwo")), "MCP database password must be a single line"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
  auto open = m.EnsureDatabase(ctx, "t", "a");
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().Message().starts_with("open admin: ")) << open.error().Message();
}

}  // namespace
}  // namespace steerd::tenantdb
