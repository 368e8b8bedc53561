// The broker's durable state and allow-list on a real control database, and
// its construction at start-up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "broker/allow.h"
#include "broker/build.h"
#include "broker/store.h"
#include "broker/tokens.h"
#include "core/id.h"
#include "dbx/value.h"
#include "support/broker/upstream.h"
#include "support/tenant/pg_fixture.h"
#include "support/tenant/rows.h"

namespace steerd::broker {
namespace {

constexpr int64_t kNow = 1'800'000'000'000;

class BrokerStateTest : public testrows::TenantTablesTest {
 protected:
  db::Queries Q() { return db::Queries(*pool_); }

  FlowRecord Flow() {
    return FlowRecord{.BrokerState = RandomToken(kTokenBytes).value(),
                      .Provider = "google",
                      .Tenant = NewID(),
                      .RedirectURI = "https://acme.vyr.test/v1/auth/callback",
                      .VyrState = "vyr-state",
                      .VyrCodeChallenge = "challenge",
                      .UpstreamVerifier = "verifier",
                      .Nonce = "nonce",
                      .ExpiresAt = kNow + 1000,
                      .CreatedAt = kNow};
  }

  void Route(const std::string& tenant, const std::string& host) {
    auto r = testrows::Route(*pool_, tenant, host, "pending");
    ASSERT_TRUE(r) << r.error().Message();
  }

  // The number of rows the counting query finds for the value.
  int64_t Count(const std::string& sql, const std::string& value) {
    auto row = pool_->QueryRowContext(ctx_, sql, dbx::Args(value));
    EXPECT_TRUE(row) << row.error().Message();
    int64_t n = -1;
    if (row) {
      EXPECT_TRUE(row->Scan(n));
    }
    return n;
  }
};

TEST_F(BrokerStateTest, FlowIsConsumedOnceAndOnlyBeforeItsExpiry) {
  DBStore store(Q().broker);
  FlowRecord flow = Flow();
  ASSERT_TRUE(store.SaveFlow(ctx_, flow));

  // The database keeps only the digest of the correlation value.
  auto stored = pool_->QueryRowContext(ctx_,
                                       "SELECT count(*) FROM broker_flow WHERE "
                                       "broker_state_hash = $1",
                                       dbx::Args(HashToken(flow.BrokerState)));
  ASSERT_TRUE(stored);
  int64_t n = 0;
  ASSERT_TRUE(stored->Scan(n));
  EXPECT_EQ(n, 1);

  auto at_expiry = store.ConsumeFlow(ctx_, flow.BrokerState, flow.ExpiresAt);
  ASSERT_FALSE(at_expiry);
  EXPECT_TRUE(IsStateNotFound(at_expiry.error()));

  auto first = store.ConsumeFlow(ctx_, flow.BrokerState, flow.ExpiresAt - 1);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, flow);

  auto second = store.ConsumeFlow(ctx_, flow.BrokerState, flow.ExpiresAt - 1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "broker: state not found");
  EXPECT_TRUE(IsStateNotFound(store.ConsumeFlow(ctx_, "never-issued", kNow).error()));
}

TEST_F(BrokerStateTest, CodeKeepsItsIdentityAndIsConsumedOnce) {
  DBStore store(Q().broker);
  CodeRecord full{.Code = RandomToken(kTokenBytes).value(),
                  .Tenant = NewID(),
                  .RedirectURI = "https://acme.vyr.test/v1/auth/callback?x=1",
                  .VyrCodeChallenge = "challenge",
                  .Identity = {.Provider = "microsoft",
                               .Subject = "sub",
                               .Email = "a@x.test",
                               .EmailVerified = true,
                               .Name = "A",
                               .EntraTenantID = "dir",
                               .HostedDomain = "x.test"},
                  .ExpiresAt = kNow + 1000,
                  .CreatedAt = kNow};
  CodeRecord bare = full;
  bare.Code = RandomToken(kTokenBytes).value();
  bare.Identity = {.Provider = "google", .Subject = "sub-2"};
  for (const auto& code : {full, bare}) {
    ASSERT_TRUE(store.SaveCode(ctx_, code));
    auto got = store.ConsumeCode(ctx_, code.Code, kNow);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, code);
    auto again = store.ConsumeCode(ctx_, code.Code, kNow);
    ASSERT_FALSE(again);
    EXPECT_TRUE(IsStateNotFound(again.error()));
  }
  // Empty identity texts are stored as null.
  EXPECT_EQ(Count("SELECT count(*) FROM broker_code WHERE code_hash = $1 AND email IS NULL "
                  "AND name IS NULL AND entra_tenant_id IS NULL AND hosted_domain IS NULL",
                  HashToken(bare.Code)),
            1);
}

TEST_F(BrokerStateTest, ConcurrentConsumersOfOneCodeHaveOneWinner) {
  DBStore store(Q().broker);
  CodeRecord code{.Code = RandomToken(kTokenBytes).value(),
                  .Tenant = NewID(),
                  .RedirectURI = "https://acme.vyr.test/v1/auth/callback",
                  .VyrCodeChallenge = "c",
                  .Identity = {.Provider = "google", .Subject = "s"},
                  .ExpiresAt = kNow + 1000,
                  .CreatedAt = kNow};
  ASSERT_TRUE(store.SaveCode(ctx_, code));
  std::atomic<int> wins{0}, refusals{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto got = store.ConsumeCode(ctx_, code.Code, kNow);
      if (got) {
        ++wins;
      } else if (IsStateNotFound(got.error())) {
        ++refusals;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(refusals, 7);
}

TEST_F(BrokerStateTest, AllowListFollowsTheTenantRoutes) {
  auto acme = testrows::Tenant(*pool_, "acme").value();
  auto other = testrows::Tenant(*pool_, "other").value();
  Route(acme, "acme.vyr.test");
  Route(acme, "acme.vyr.test:8443");
  Route(other, "other.vyr.test");
  DBRedirectAllower allow(Q().routes);
  struct Case {
    std::string tenant, uri;
    bool allowed;
  } cases[] = {
      {acme, "https://acme.vyr.test/v1/auth/callback", true},
      {acme, "HTTPS://ACME.vyr.test/v1/auth/callback?next=%2Fhome", true},
      {acme, "https://acme.vyr.test:8443/v1/auth/callback", true},
      {acme, "http://acme.vyr.test/v1/auth/callback", false},
      {acme, "https://acme.vyr.test/v1/auth/callback/", false},
      {acme, "https://acme.vyr.test/v1/auth/other", false},
      {acme, "https://acme.vyr.test:444/v1/auth/callback", false},
      {acme, "https://other.vyr.test/v1/auth/callback", false},
      {acme, "https://unknown.vyr.test/v1/auth/callback", false},
      {acme, "https:///v1/auth/callback", false},
      {acme, "acme.vyr.test/v1/auth/callback", false},
      // Browsers send these elsewhere than the tenant's host.
      {acme, "https://evil.example\\@acme.vyr.test/v1/auth/callback", false},
      {acme, "https://evil.example@acme.vyr.test/v1/auth/callback", false},
      {acme, "https://acme.vyr.test\\@evil.example/v1/auth/callback", false},
      {acme, "https://acme.vyr.test/v1/auth/callback#@evil.example", false},
      {acme, "https://acme.vyr.test:/v1/auth/callback", false},
      {acme, "https://acme.vyr.test%2F@evil.example/v1/auth/callback", false},
      {other, "https://other.vyr.test/v1/auth/callback", true},
      {other.substr(0, 8), "https://other.vyr.test/v1/auth/callback", false},
  };
  for (const auto& c : cases) {
    auto got = allow.Allow(ctx_, c.tenant, c.uri);
    ASSERT_TRUE(got) << c.uri << ": " << got.error().Message();
    EXPECT_EQ(*got, c.allowed) << c.uri;
  }
  for (const auto& [host, known] : std::vector<std::pair<std::string, bool>>{
           {"acme.vyr.test", true}, {"Other.VYR.test", true}, {"nobody.vyr.test", false}}) {
    auto got = allow.AllowHost(ctx_, host);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, known) << host;
  }
}

TEST_F(BrokerStateTest, DatabaseFailuresPassThrough) {
  auto broken = testpg::TestDatabase::Create(testpg::kEmpty);
  ASSERT_TRUE(broken) << broken.error().Message();
  auto pool = (*broken)->Pool();
  ASSERT_TRUE(pool);
  db::Queries q(**pool);
  DBStore store(q.broker);
  DBRedirectAllower allow(q.routes);
  auto flow = store.ConsumeFlow(ctx_, "x", kNow);
  ASSERT_FALSE(flow);
  EXPECT_FALSE(IsStateNotFound(flow.error()));
  EXPECT_FALSE(store.SaveFlow(ctx_, Flow()));
  EXPECT_FALSE(allow.Allow(ctx_, "t", "https://acme.vyr.test/v1/auth/callback"));
  EXPECT_FALSE(allow.AllowHost(ctx_, "acme.vyr.test"));
}

}  // namespace
}  // namespace steerd::broker

namespace steerd::broker {
namespace {

class BuildBrokerTest : public testrows::TenantTablesTest {
 protected:
  void SetUp() override {
    TenantTablesTest::SetUp();
    std::string tmpl = ::testing::TempDir() + "broker-build-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(BuildBrokerTest, WithoutProvidersTheBrokerIsOffAndMakesNoKey) {
  auto built = BuildBroker(ctx_, db::Queries(*pool_),
                           {.base_host = " VYR.test ",
                            .key_path = dir_ + "/key.pem",
                            .microsoft_id = "id-without-secret",
                            .google_secret = "secret-without-id"});
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_FALSE(built->handler);
  EXPECT_TRUE(built->providers.empty());
  EXPECT_EQ(built->host, "auth.vyr.test");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/key.pem"));

  auto defaulted = BuildBroker(ctx_, db::Queries(*pool_), {});
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->host, "auth.vyr.host");
}

TEST_F(BuildBrokerTest, StartUpFailuresAreReturned) {
  testing::FakeUpstreams up;
  const std::string ec_key = dir_ + "/ec.pem";
  std::ofstream(ec_key) << "-----BEGIN PRIVATE KEY-----\n"
                           "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgEJyZCdSbdMPr4h0m\n"
                           "9vxZdHX3C4E+ezwfsVgjEvKBsPmhRANCAASNeptIMcAFnVSxlExga5zUA4SneZ/0\n"
                           "yAo1ZrlVCelGEl8rfHLZK0cbXhoIZVMs9HI/Gx4d+2ovygNsjKowSasE\n"
                           "-----END PRIVATE KEY-----\n";
  BrokerSettings settings{.base_host = "vyr.test",
                          .key_path = ec_key,
                          .google_id = "google-client",
                          .google_secret = "google-secret"};
  auto unusable = BuildBroker(ctx_, db::Queries(*pool_), settings, up.Endpoints());
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().Message(), "broker key " + ec_key + " is not RSA");

  testing::FakeOidcSwitches down;
  down.failing_endpoint = "discovery";
  up.microsoft.SetSwitches(down);
  settings.microsoft_id = "ms-client";
  settings.microsoft_secret = "ms-secret";
  auto discovery = BuildBroker(ctx_, db::Queries(*pool_), settings, up.Endpoints());
  ASSERT_FALSE(discovery);
  EXPECT_THAT(discovery.error().Message(),
              ::testing::StartsWith("microsoft provider: broker: microsoft discovery: "));
}

}  // namespace
}  // namespace steerd::broker
