// The login broker inside the daemon: start-up builds it from the broker
// settings and puts its host in front of the API, and a login begun before a
// restart of the daemon ends after it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "broker/tokens.h"
#include "cmd/daemon.h"
#include "cmd/in_process.h"
#include "dbx/value.h"
#include "httpclient/form.h"
#include "jose/jwk.h"
#include "jose/jws.h"
#include "support/broker/edge_browser.h"
#include "support/broker/upstream.h"
#include "support/pg/test_database.h"
#include "support/tenant/rows.h"

namespace steerd {
namespace {

using testing::After;
using testing::CapturedLog;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::InProcessDaemon;
using ::testing::Not;
using ::testing::StartsWith;

// The host part of kIssuer. EdgeBrowser gets it together with the API address, because the broker
// is told apart from the API by host, not by port.
constexpr char kBrokerHost[] = "auth.vyr.test";
// The first test sets no issuer and still expects this value in the assertion, so it must equal
// what the daemon uses when the setting is absent.
constexpr char kIssuer[] = "https://auth.vyr.test";
// Its host must be the one both tests route to the tenant before they call authorize, and the same
// string goes into the authorize and the token request.
constexpr char kCallback[] = "https://acme.vyr.test/v1/auth/callback";
// Each variable Configure can hand to ResolveConfig. TearDown clears by this list, so a name added
// there belongs here too.
constexpr const char* kEnv[] = {"VYR_CONTROL_DB",         "VYR_TENANT_PG_ADMIN_DSN",
                                "VYR_TENANT_DB_SECRET",   "VYR_MCP_DATABASE_PASSWORD",
                                "VYR_MCP_ENCRYPTION_KEY", "VYR_GOOGLE_CLIENT_SECRET",
                                "VYR_MS_CLIENT_SECRET"};

// The database and the directory belong to the fixture, not to a daemon, so a second daemon
// started in the same test finds the rows and the key file the first one left.
class BrokerWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testpg::TestDatabase::Create(testpg::kEmpty);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    std::string tmpl = ::testing::TempDir() + "steerd-broker-XXXXXX";
    // mkdtemp replaces the XXXXXX in the buffer itself, so dir_ may only be set from tmpl
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The environment is shared by the whole process: a value left here would reach the next test,
    // such as a Microsoft secret in the one that configures Google alone. Unsetting a name that
    // was never set does no harm.
    for (const char* name : kEnv) ::unsetenv(name);
    std::filesystem::remove_all(dir_);
  }

  // The broker section's provider lines and the secrets of the providers
  // configured.
  config::File Configure(const std::string& broker_section, bool microsoft = true) {
    std::string path = dir_ + "/steerd.ini";
    // The text ends inside the [broker] section, so the caller's lines need no header of their
    // own. The temporary stream closes at the end of the statement, which puts the file on disk
    // before ResolveConfig reads it. Port 0 lets the system choose a free port, so the address has
    // to be read from the log later.
    std::ofstream(path) << testing::DaemonIni(dir_, "127.0.0.1:0", "127.0.0.1:0",
                                              "[auth]\nmode = off\n[broker]\nkey_path = " + dir_ +
                                                  "/control/broker_key.pem\n" + broker_section);
    auto server = testpg::ServerDSN();
    // ASSERT macros can't be used in a method that returns a value. Failures here are only
    // recorded, and an empty config may come back, so callers check HasFailure before they start a
    // daemon.
    EXPECT_TRUE(server);
    std::vector<std::pair<std::string, std::string>> env = {
        {"VYR_CONTROL_DB", db_->DSN()},
        {"VYR_TENANT_PG_ADMIN_DSN", server.value_or("")},
        {"VYR_TENANT_DB_SECRET", "broker-walk-secret"},
        {"VYR_MCP_DATABASE_PASSWORD", "mcp-secret"},
        {"VYR_MCP_ENCRYPTION_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
        {"VYR_GOOGLE_CLIENT_SECRET", "google-secret"}};
    if (microsoft) env.emplace_back("VYR_MS_CLIENT_SECRET", "ms-secret");
    auto cfg = testing::ResolveConfig(path, env);
    EXPECT_TRUE(cfg) << log_.Text();
    return cfg.value_or(config::File{});
  }

  // The API address of the daemon that started last.
  std::string Listening(size_t nth) {
    // The log gathers the lines of all daemons in a test, so the nth start is found by counting
    // matches from 1. With nth = 2 and matches at 100 and 900, the first pass leaves at = 101, the
    // second search starts there and finds 900, and at ends as 901.
    std::string address;
    // Each try takes a new copy of the log and counts from its beginning; too few matches mean
    // another try. If time runs out, the address stays empty and the test is marked as failed.
    EXPECT_TRUE(Eventually([&] {
      std::string text = log_.Text();
      size_t at = 0;
      for (size_t i = 0; i < nth; ++i) {
        at = text.find("steerd listening on ", at);
        if (at == std::string::npos) return false;
        ++at;
      }
      // Undoes the last step past the match, so that the text handed to After begins with the
      // marker itself.
      address = After(text.substr(at - 1), "steerd listening on ");
      return true;
    })) << log_.Text();
    return address;
  }

  CapturedLog log_;
  std::unique_ptr<testpg::TestDatabase> db_;
  std::string dir_;
};

TEST_F(BrokerWalkTest, LoginSurvivesARestartBetweenAuthorizeAndCallback) {
  // Declared before the daemons and so destroyed after them. Both daemons get the same endpoints,
  // which lets the second finish a login the first sent to the provider.
  testing::FakeUpstreams up;
  config::File cfg = Configure(
      "microsoft_client_id = ms-client\n"
      "google_client_id = google-client\n");
  ASSERT_FALSE(HasFailure());

  // Held by pointer so that it can be destroyed in the middle of the test, before the second
  // daemon is built from the same config.
  auto first = std::make_unique<InProcessDaemon>(cfg, cmd::Collaborators{}, up.Endpoints());
  const std::string api = Listening(1);
  EXPECT_THAT(
      log_.Text(),
      HasSubstr("login broker enabled on host auth.vyr.test (providers=[microsoft google])"));
  EXPECT_THAT(log_.Text(),
              HasSubstr("broker: generated a signing key in " + dir_ + "/control/broker_key.pem"));

  // The API knows the broker: a new tenant signs in through it by default.
  auto created = testing::HttpRequest(
      api, "POST", "/v1/tenants",
      R"({"slug":"acme","displayName":"Acme","signupAdminEmail":"ops@vyr.test"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string tenant = nlohmann::json::parse(created.body)["id"];
  auto pool = db_->Pool();
  ASSERT_TRUE(pool);
  auto auth = (*pool)->QueryRowContext(
      Context::Background(), "SELECT mode, providers FROM tenant_auth WHERE tenant_id = $1",
      dbx::Args(tenant));
  ASSERT_TRUE(auth) << auth.error().Message();
  std::string mode, providers;
  ASSERT_TRUE(auth->Scan(mode, providers));
  EXPECT_EQ(mode, "broker");
  // Microsoft comes first although the config names Google first: the order is the broker's, not
  // that of the settings.
  EXPECT_EQ(providers, R"(["microsoft","google"])");
  ASSERT_TRUE(testrows::Route(**pool, tenant, "acme.vyr.test"));

  // Other hosts reach the API and the console, whatever the path.
  auto elsewhere = testing::HttpGet(api, "/jwks");
  EXPECT_THAT(elsewhere.head, HasSubstr("X-Frame-Options: DENY"));
  EXPECT_THAT(elsewhere.body, Not(HasSubstr("\"keys\"")));

  testing::EdgeBrowser browser(kBrokerHost, api);
  // Only the S256 challenge derived from the verifier goes into the authorize request. The
  // verifier itself stays in the test until the token request, where it must match that challenge.
  const std::string verifier = broker::RandomToken(broker::kTokenBytes).value();
  const std::string authorize = httpclient::AppendQuery(
      std::string(kIssuer) + "/authorize", {{"provider", "microsoft"},
                                            {"tenant", tenant},
                                            {"redirect_uri", kCallback},
                                            {"state", "vyr-1"},
                                            {"code_challenge", broker::PkceChallenge(verifier)},
                                            {"code_challenge_method", "S256"}});
  auto to_provider = browser.Send(authorize);
  ASSERT_EQ(to_provider.status, 302) << to_provider.body;
  ASSERT_THAT(to_provider.location, StartsWith(up.microsoft.issuer() + "/authorize?"));
  // Has to be fetched while the first daemon still runs, as it is the reference for the second
  // one's key.
  const std::string jwks_before = browser.Send(std::string(kIssuer) + "/jwks").body;

  ASSERT_EQ(first->Stop(), 0);
  first.reset();
  InProcessDaemon second(cfg, testing::NoGatewayDatabase(), up.Endpoints());
  // The second daemon listens on a port of its own, so the browser must be pointed at it before it
  // goes on.
  browser.set_address(Listening(2));

  // Starts from the provider address the first daemon issued and ends at the redirect to the
  // tenant's callback, which isn't followed: the code is read from its query.
  auto back = browser.Browse(to_provider.location);
  ASSERT_EQ(back.status, 302) << back.body;
  ASSERT_THAT(back.location, StartsWith(std::string(kCallback) + "?"));
  EXPECT_EQ(testing::QueryValue(back.location, "state"), "vyr-1");
  const std::string code = testing::QueryValue(back.location, "code");

  auto token = browser.Send(std::string(kIssuer) + "/token", "POST",
                            httpclient::EncodeForm({{"grant_type", "authorization_code"},
                                                    {"code", code},
                                                    {"code_verifier", verifier},
                                                    {"redirect_uri", kCallback}}));
  ASSERT_EQ(token.status, 200) << token.body;

  // The key survived the restart: the assertion verifies against the key
  // set served before it.
  EXPECT_EQ(browser.Send(std::string(kIssuer) + "/jwks").body, jwks_before);
  auto keys = jose::ParseJwkSet(jwks_before);
  // Exactly one key, so at(0) below is the one that must have signed the assertion.
  ASSERT_TRUE(keys && keys->size() == 1) << jwks_before;
  auto jws = jose::ParseCompact(nlohmann::json::parse(token.body)["assertion"].get<std::string>());
  ASSERT_TRUE(jws);
  // The signature covers the encoded header and payload as received, hence signing_input rather
  // than the decoded payload.
  EXPECT_TRUE(jose::VerifyRs256(keys->at(0).key, jws->signing_input, jws->signature));
  auto claims = nlohmann::json::parse(jws->payload);
  EXPECT_EQ(claims["aud"], tenant);
  EXPECT_EQ(claims["iss"], kIssuer);
  EXPECT_EQ(claims["provider"], "microsoft");
  EXPECT_EQ(claims["tid"], testing::kMicrosoftDirectory);
  EXPECT_EQ(second.Stop(), 0);
}

// The issuer's trailing slash must stay in the iss claim, yet must not double the slash in the
// callback address built from it.
TEST_F(BrokerWalkTest, OnlyGoogleConfiguredAndIssuerWithTrailingSlash) {
  testing::FakeUpstreams up;
  config::File cfg = Configure(
      "issuer = https://auth.vyr.test/\n"
      "google_client_id = google-client\n",
      /*microsoft=*/false);
  ASSERT_FALSE(HasFailure());
  InProcessDaemon daemon(cfg, testing::NoGatewayDatabase(), up.Endpoints());
  testing::EdgeBrowser browser(kBrokerHost, Listening(1));
  EXPECT_THAT(log_.Text(),
              HasSubstr("login broker enabled on host auth.vyr.test (providers=[google])"));

  // The request lacks the tenant and all other parameters, so this answer also shows that the
  // provider is checked before them.
  auto unsupported = browser.Send(std::string(kIssuer) + "/authorize?provider=microsoft");
  EXPECT_EQ(unsupported.status, 400);
  EXPECT_EQ(unsupported.body, "unsupported provider\n");

  auto pool = db_->Pool();
  ASSERT_TRUE(pool);
  // The tenant is written straight to the database, without the API call the first test uses.
  auto tenant = testrows::Tenant(**pool, "acme");
  ASSERT_TRUE(tenant);
  ASSERT_TRUE(testrows::Route(**pool, *tenant, "acme.vyr.test"));
  const std::string verifier = broker::RandomToken(broker::kTokenBytes).value();
  auto to_provider = browser.Send(httpclient::AppendQuery(
      std::string(kIssuer) + "/authorize", {{"provider", "google"},
                                            {"tenant", *tenant},
                                            {"redirect_uri", kCallback},
                                            {"state", "s"},
                                            {"code_challenge", broker::PkceChallenge(verifier)},
                                            {"code_challenge_method", "S256"}}));
  ASSERT_EQ(to_provider.status, 302) << to_provider.body;
  EXPECT_EQ(testing::QueryValue(to_provider.location, "redirect_uri"),
            "https://auth.vyr.test/callback");
  auto back = browser.Browse(to_provider.location);
  auto token =
      browser.Send(std::string(kIssuer) + "/token", "POST",
                   httpclient::EncodeForm({{"grant_type", "authorization_code"},
                                           {"code", testing::QueryValue(back.location, "code")},
                                           {"code_verifier", verifier},
                                           {"redirect_uri", kCallback}}));
  // Also covers the walk back, whose status isn't checked by itself: without a valid code from it
  // there is no 200 here.
  ASSERT_EQ(token.status, 200) << token.body;
  auto jws = jose::ParseCompact(nlohmann::json::parse(token.body)["assertion"].get<std::string>());
  ASSERT_TRUE(jws);
  EXPECT_EQ(nlohmann::json::parse(jws->payload)["iss"], "https://auth.vyr.test/");
}

}  // namespace
}  // namespace steerd
