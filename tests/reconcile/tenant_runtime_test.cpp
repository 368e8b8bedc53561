// SpecForTenant on real rows, with a fake database
// manager and AI issuer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reconcile/reconciler.h"
#include "reconcile/redact.h"
#include "support/reconcile/fakes.h"
#include "support/reconcile/rows.h"
#include "token/controltoken.h"
#include "token/feedback.h"

namespace steerd::reconcile {
namespace {

using testing::DatabaseSuite;
using ::testing::ElementsAre;
using testing::Fakes;
using ::testing::Pair;

class SpecTest : public DatabaseSuite {
 protected:
  // Takes the config by value so that the logger can be set without touching the caller's copy.
  // The database manager and the AI issuer are attached here, and a test that needs a reconciler
  // without them builds its own.
  std::shared_ptr<Reconciler> Make(Config cfg = Base()) {
    // The logger captures the fixture and appends to lines_, so the reconciler must not log after
    // the fixture is gone. A logger already set in the config is replaced.
    cfg.Logger = [this](std::string_view l) { lines_.emplace_back(l); };
    auto r = Reconciler::New(pool_, Q(), fakes_.node, fakes_.routes, fakes_.mail, cfg);
    r->WithTenantDB(fakes_.dbmgr).WithOpenAI(fakes_.openai);
    return r;
  }

  // Fills in the address and secret of every optional channel these tests look at, so that a test
  // can clear one value and see that channel disappear.
  static Config Base() {
    Config cfg;
    cfg.BaseHost = "example.test";
    cfg.TenantStorageRoot = "/srv/t";
    cfg.MCPPublicURL = "https://mcp.example.test";
    cfg.AnthropicAPIKey = "ak";
    cfg.FeedbackURL = "https://feedback.example.test";
    cfg.FeedbackSecret = "fsecret";
    // The surrounding spaces are deliberate input: the spec is expected to hold the trimmed
    // address.
    cfg.ControlURL = " https://control.example.test ";
    cfg.ControlSecret = "csecret";
    return cfg;
  }

  void Auth(const db::Tenant& t, const std::string& mode, std::optional<std::string> providers,
            std::optional<std::string> email) {
    // The audience is stored with a value that must not show up in the spec, since the broker
    // entries are expected to use the tenant id instead.
    auto a = Q().auth.CreateTenantAuth(
        ctx_, {NewID(), t.ID, mode, std::nullopt, "ignored-audience", std::nullopt, std::nullopt,
               std::nullopt, providers, email, NowMillis(), NowMillis()});
    ASSERT_TRUE(a) << a.error().Message();
  }

  Fakes fakes_;
  std::vector<std::string> lines_;
};

// Compares the whole spec at once, so a field that is set without being listed here fails the test
// just as a wrong value does. ReadOnly and RestoreDigest, for example, must keep their defaults
// for an ordinary tenant.
TEST_F(SpecTest, HostedTenantGetsEveryChannel) {
  auto r = Make();
  auto t = MakeTenant("acme");
  TenantDB tdb = testing::FakeTenantDBManager::For("acme");
  auto spec = r->rules().SpecForTenant(ctx_, "reg/vyrd:2", "sk-1", t, tdb);
  ASSERT_TRUE(spec) << spec.error().Message();
  TenantSpec want;
  want.TenantID = t.ID;
  want.Slug = "acme";
  want.Kind = "tenant";
  want.DesiredImage = "reg/vyrd:2";
  want.AppDSN = tdb.AppDSN;
  want.DirectDSN = tdb.DirectDSN;
  // The blob directory is the storage root, then the slug, then "blobs": "/srv/t" and "acme" give
  // "/srv/t/acme/blobs".
  want.BlobRef = "/srv/t/acme/blobs";
  want.Host = "acme.example.test";
  want.PublicHost = "acme.example.test";
  // The tenant has no sign-in row, which reads as "off". The mail redirect entry is present all
  // the same, because it does not depend on the sign-in mode.
  want.AuthMode = "off";
  want.AuthConfig = {{"mail_oauth.redirect_url", "https://auth.example.test/mail/callback"}};
  want.MCPURL = "https://mcp.example.test";
  want.OpenAIAPIKey = "sk-1";
  want.AnthropicAPIKey = "ak";
  want.AccessSigningKey = "signing-key-" + t.ID;
  want.FeedbackURL = "https://feedback.example.test";
  // The feedback and control tokens are computed from the channel's secret and the tenant id, so
  // two tenants never share the expected value by way of a common config.
  want.FeedbackToken = token::feedback::Token("fsecret", t.ID);
  want.ControlURL = "https://control.example.test";
  want.ControlToken = token::control::Token("csecret", t.ID);
  EXPECT_EQ(*spec, want);
}

TEST_F(SpecTest, SelfHostedAndPreviewTenantsOnAnotherPort) {
  Config cfg = Base();
  // A port other than the default changes the form of PublicHost from a bare host to a full
  // address with scheme and port, and the port also enters the mail redirect. Host stays a bare
  // name in both cases.
  cfg.PublicHTTPSPort = "8443";
  cfg.ControlSecret.clear();
  auto r = Make(cfg);
  auto self = MakeTenant("selfie", [](db::CreateTenantParams& p) {
    p.HostingKind = "self_host";
    // A host made of blanks counts as absent, so the name falls back to the slug and the base
    // host, "selfie.example.test".
    p.PublicHost = "  ";
    p.TunnelIp = "10.79.1.2";
  });
  auto spec = r->rules().SpecForTenant(ctx_, "img", "", self, {});
  ASSERT_TRUE(spec) << spec.error().Message();
  EXPECT_EQ(spec->Host, "selfie.example.test");
  EXPECT_EQ(spec->PublicHost, "https://selfie.example.test:8443");
  EXPECT_THAT(spec->AuthConfig, ElementsAre(Pair("mail_oauth.redirect_url",
                                                 "https://auth.example.test:8443/mail/callback")));
  EXPECT_EQ(spec->ControlURL, "");  // no secret, no channel
  EXPECT_EQ(spec->ControlToken, "");

  // A preview tenant with its own PublicHost is served under that name rather than under one built
  // from its slug. It is writable and receives the AI key like an ordinary tenant.
  auto preview = MakeTenant("pr-7", [](db::CreateTenantParams& p) {
    p.Kind = "preview";
    p.PublicHost = "pr7.previews.test";
  });
  spec = r->rules().SpecForTenant(ctx_, "img", "sk", preview, {});
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->Host, "pr7.previews.test");
  EXPECT_EQ(spec->Kind, "preview");
  EXPECT_EQ(spec->OpenAIAPIKey, "sk");
  EXPECT_FALSE(spec->ReadOnly);
}

TEST_F(SpecTest, BrokerSignInEntries) {
  auto r = Make();
  auto defaults = MakeTenant("brokered");
  // Absent providers give the default pair, and an empty address is treated like a missing one: no
  // signup_admin_email entry appears below.
  Auth(defaults, "broker", std::nullopt, "");
  auto spec = r->rules().SpecForTenant(ctx_, "img", "", defaults, {});
  ASSERT_TRUE(spec) << spec.error().Message();
  EXPECT_EQ(spec->AuthMode, "broker");
  const std::string iss = "https://auth.example.test";
  // ElementsAre checks the order as well as the content, so the entries must come out in a fixed
  // sequence. The callback is on the tenant's own host, while the other addresses are on the
  // issuer's.
  EXPECT_THAT(
      spec->AuthConfig,
      ElementsAre(
          Pair("auth_broker.enabled", "true"), Pair("auth_broker.issuer", iss),
          Pair("auth_broker.jwks_uri", iss + "/jwks"), Pair("auth_broker.audience", defaults.ID),
          Pair("auth_broker.authorize_url", iss + "/authorize"),
          Pair("auth_broker.token_url", iss + "/token"),
          Pair("auth_broker.callback_url", "https://brokered.example.test/v1/auth/callback"),
          Pair("auth_broker.providers", R"(["microsoft","google"])"),
          Pair("mail_oauth.redirect_url", iss + "/mail/callback")));

  auto own = MakeTenant("brokered-own");
  Auth(own, "broker", R"(["google"])", "admin@acme.test");
  spec = r->rules().SpecForTenant(ctx_, "img", "", own, {});
  ASSERT_TRUE(spec);
  // The nine entries of the default case plus the administrator's address make ten. The address
  // goes in at index 8, right after the providers, and pushes the mail redirect to index 9. The
  // size is asserted first because the lines below index into the list.
  ASSERT_EQ(spec->AuthConfig.size(), 10u);
  EXPECT_EQ(spec->AuthConfig[7],
            std::make_pair(std::string("auth_broker.providers"), std::string(R"(["google"])")));
  EXPECT_EQ(spec->AuthConfig[8], std::make_pair(std::string("auth_broker.signup_admin_email"),
                                                std::string("admin@acme.test")));
  EXPECT_EQ(spec->AuthConfig[9].first, "mail_oauth.redirect_url");

  // A sign-in row with the mode "oidc" yields "off" and no broker entries, which leaves the mail
  // redirect as the single entry.
  auto oidc = MakeTenant("oidc-one");
  Auth(oidc, "oidc", std::nullopt, std::nullopt);
  spec = r->rules().SpecForTenant(ctx_, "img", "", oidc, {});
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->AuthMode, "off");
  EXPECT_EQ(spec->AuthConfig.size(), 1u);
}

TEST_F(SpecTest, SnapshotCopiesAndImportTrials) {
  auto r = Make();
  auto source = MakeTenant("origin", [](db::CreateTenantParams& p) { p.State = "active"; });
  Auth(source, "broker", std::nullopt, std::nullopt);
  auto view = MakeCopy(source, "origin-view", "view", "sha256:aaa");
  Auth(view, "broker", std::nullopt, std::nullopt);

  // A key is passed in on purpose: a view must come out without it, just as it loses the MCP,
  // feedback and control channels that the base config would otherwise provide.
  auto spec = r->rules().SpecForTenant(ctx_, "img", "sk-never", view, {});
  ASSERT_TRUE(spec) << spec.error().Message();
  EXPECT_TRUE(spec->ReadOnly);
  EXPECT_FALSE(spec->Copy);
  EXPECT_EQ(spec->ReadOnlyReason, "");
  EXPECT_EQ(spec->RestoreDigest, "sha256:aaa");
  EXPECT_EQ(spec->MCPURL, "");
  EXPECT_EQ(spec->OpenAIAPIKey, "");
  EXPECT_EQ(spec->AnthropicAPIKey, "");
  EXPECT_EQ(spec->FeedbackURL, "");
  EXPECT_EQ(spec->FeedbackToken, "");
  EXPECT_EQ(spec->ControlURL, "");
  EXPECT_EQ(spec->ControlToken, "");
  EXPECT_EQ(spec->AuthMode, "broker");  // sign-in and signing key stay
  EXPECT_EQ(spec->AccessSigningKey, "signing-key-" + view.ID);

  // The source is writable until an import trial of it is live.
  spec = r->rules().SpecForTenant(ctx_, "img", "", source, {});
  ASSERT_TRUE(spec);
  EXPECT_FALSE(spec->ReadOnly);
  // An import trial differs from a view in two flags: it is marked as a copy and stays writable.
  // While it is live, its source becomes read-only instead, with the reason "import".
  auto trial = MakeCopy(source, "origin-trial", "import", "sha256:bbb");
  spec = r->rules().SpecForTenant(ctx_, "img", "", trial, {});
  ASSERT_TRUE(spec);
  EXPECT_TRUE(spec->Copy);
  EXPECT_FALSE(spec->ReadOnly);
  EXPECT_EQ(spec->RestoreDigest, "sha256:bbb");
  spec = r->rules().SpecForTenant(ctx_, "img", "", source, {});
  ASSERT_TRUE(spec);
  EXPECT_TRUE(spec->ReadOnly);
  EXPECT_EQ(spec->ReadOnlyReason, "import");
  // Archiving the trial is enough to release the source. The state is read again for each spec, so
  // the same reconciler sees the change.
  Exec("UPDATE tenant SET state = 'archived' WHERE id = $1", dbx::Args(trial.ID));
  spec = r->rules().SpecForTenant(ctx_, "img", "", source, {});
  ASSERT_TRUE(spec);
  EXPECT_FALSE(spec->ReadOnly);

  // A copy without its instance row is read-only and has no digest.
  auto orphan = MakeTenant("orphan", [](db::CreateTenantParams& p) { p.Kind = "snapshot"; });
  spec = r->rules().SpecForTenant(ctx_, "img", "", orphan, {});
  ASSERT_TRUE(spec);
  EXPECT_TRUE(spec->ReadOnly);
  EXPECT_EQ(spec->RestoreDigest, "");
}

// Covers the three credential calls in turn: working, with a failing issuer, and where the issuer
// must not be asked at all.
TEST_F(SpecTest, AICredentials) {
  auto r = Make();
  auto t = MakeTenant("keys");
  EXPECT_EQ(r->rules().EnsureOpenAIKey(ctx_, t), "sk-" + t.ID);
  EXPECT_EQ(r->rules().OpenAIKeyFor(ctx_, t), "sk-" + t.ID);
  ASSERT_TRUE(r->rules().RevokeOpenAIKey(ctx_, t));

  fakes_.openai->fail.emplace("OpenAIIssuer.EnsureCredential",
                              Error("mint: postgres://admin:hunter2@db/x refused"));
  fakes_.openai->fail.emplace("OpenAIIssuer.CredentialFor", Error("read: timeout"));
  fakes_.openai->fail.emplace("OpenAIIssuer.RevokeCredential", Error("gone"));
  // A failed issue or read gives an empty key and a log line rather than an error, so a tenant can
  // start without AI features. A failed revoke is returned to the caller instead and adds no line,
  // which is why two lines are expected.
  EXPECT_EQ(r->rules().EnsureOpenAIKey(ctx_, t), "");
  EXPECT_EQ(r->rules().OpenAIKeyFor(ctx_, t), "");
  auto st = r->rules().RevokeOpenAIKey(ctx_, t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "revoke OpenAI credential: gone");
  EXPECT_THAT(lines_,
              ElementsAre(fmt::format("reconcile: tenant keys ({}): issue OpenAI credential: "
                                      "mint: postgres://db/x refused (starting without one; AI "
                                      "features stay unavailable until this clears)",
                                      t.ID),
                          fmt::format("reconcile: tenant keys ({}): read OpenAI credential: "
                                      "read: timeout",
                                      t.ID)));

  // Snapshot copies and a reconciler without an issuer never ask.
  fakes_.log->Clear();
  auto copy = MakeTenant("keys-copy", [](db::CreateTenantParams& p) { p.Kind = "snapshot"; });
  EXPECT_EQ(r->rules().EnsureOpenAIKey(ctx_, copy), "");
  // Having nothing to revoke counts as success, both for a snapshot copy and for a reconciler
  // without an issuer.
  EXPECT_TRUE(r->rules().RevokeOpenAIKey(ctx_, copy));
  auto bare = Reconciler::New(pool_, Q(), fakes_.node, fakes_.routes, fakes_.mail, Base());
  EXPECT_EQ(bare->rules().EnsureOpenAIKey(ctx_, t), "");
  EXPECT_EQ(bare->rules().OpenAIKeyFor(ctx_, t), "");
  EXPECT_TRUE(bare->rules().RevokeOpenAIKey(ctx_, t));
  // The log was cleared after the earlier calls, so one request to the issuer from the copy or
  // from the bare reconciler would show up here.
  EXPECT_TRUE(fakes_.log->Calls().empty());
}

TEST(StripSecretsTest, RemovesPasswordsAndUserInformation) {
  // Everything between "://" and "@" goes, including the "@" itself, while the host, port and
  // query stay readable for diagnosis.
  EXPECT_EQ(StripSecrets("dial postgres://app:s3cr3t@db:5432/t?sslmode=require: refused"),
            "dial postgres://db:5432/t?sslmode=require: refused");
  // In the key and value form the password is replaced by a fixed mark, which does not reveal its
  // length. The user name is kept here, unlike in an address.
  EXPECT_EQ(StripSecrets("host=db user=app password=s3cr3t dbname=t"),
            "host=db user=app password=xxxxx dbname=t");
  // Spaces around the equals sign are allowed, and the escaped quote does not end the value, so
  // the mark replaces everything up to the quote before "next".
  EXPECT_EQ(StripSecrets("password = 'a b\\' c' next"), "password = xxxxx next");
  // The word may be the tail of a longer name in capitals, and the name is kept as written.
  EXPECT_EQ(StripSecrets("restic: RESTIC_PASSWORD=abc failed"),
            "restic: RESTIC_PASSWORD=xxxxx failed");
  // A user name without a password is removed too, and an address without "@" is left unchanged.
  EXPECT_EQ(StripSecrets("https://user@host/x and https://host/y"),
            "https://host/x and https://host/y");
  EXPECT_EQ(StripSecrets("wait ready: unit failed"), "wait ready: unit failed");
}

// Failure texts can carry tokens of any length (a dumped response, a key);
// the redaction must neither crash nor miss them.
TEST(StripSecretsTest, LongTokensAreHandled) {
  // At 200,000 characters the token is long enough to expose matching whose recursion or cost
  // grows with the input. It is placed in turn as plain text, password, user information, scheme
  // and host.
  const std::string big(200'000, 'k');
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain token", "failed: " + big, "failed: " + big},
      {"bare password", "password=" + big + " next", "password=xxxxx next"},
      {"quoted password", "password='" + big + "' next", "password=xxxxx next"},
      {"unclosed quote", "password='" + big, "password=xxxxx'" + big},
      {"user information", "https://u:" + big + "@host/x", "https://host/x"},
      {"long scheme", big + "://u@h", big + "://h"},
      {"no user information", "https://" + big + "/x", "https://" + big + "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripSecrets(c.in), c.want);
  }
}

}  // namespace
}  // namespace steerd::reconcile
