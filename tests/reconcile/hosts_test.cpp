/*
 * Checks the pure rules by which Config derives a tenant's names and addresses: host, public URLs,
 * storage path, upstream, control and feedback tokens, and the broker's settings. Each test starts
 * from the same small BaseConfig, sets the fields its rule reads and compares the derived value
 * exactly. Nothing here needs a database or a network, as the tenant rows are built in memory.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "reconcile/config.h"
#include "token/controltoken.h"
#include "token/feedback.h"

namespace steerd::reconcile {
namespace {

// Port, control and feedback settings stay at their defaults, so a test that needs one sets it
// itself.
Config BaseConfig() {
  Config cfg;
  cfg.BaseHost = "example.test";
  cfg.ApexTenantSlug = "www-home";
  cfg.TenantStorageRoot = "/srv/tenants";
  return cfg;
}

// Every row has the same ID, which the token and audience checks rely on. Rows from here differ by
// slug, host and kind, not by identity.
db::Tenant TenantRow(const std::string& slug, std::optional<std::string> public_host = {},
                     const std::string& kind = "tenant") {
  db::Tenant t;
  t.ID = "0190a4b2-0000-7000-8000-000000000001";
  t.Slug = slug;
  t.Kind = kind;
  t.PublicHost = std::move(public_host);
  return t;
}

TEST(HostForTenant, CaseTable) {
  struct Case {
    const char* name;
    std::string apex;
    db::Tenant tenant;
    std::string want;
  };
  // The order of precedence is a public host that is not blank after trimming, then the bare base
  // host for the apex slug, then slug.base. "WWW-Home" differs from the apex slug in case, so it
  // gets an ordinary subdomain and keeps its spelling.
  const std::vector<Case> cases = {
      {"slug under the base host", "www-home", TenantRow("acme"), "acme.example.test"},
      {"null public host", "www-home", TenantRow("acme", std::nullopt), "acme.example.test"},
      {"blank public host", "www-home", TenantRow("acme", " \t"), "acme.example.test"},
      {"public host trimmed", "www-home", TenantRow("acme", " shop.acme.test "), "shop.acme.test"},
      {"apex tenant on the bare base host", "www-home", TenantRow("www-home"), "example.test"},
      {"public host wins over apex", "www-home", TenantRow("www-home", "home.test"), "home.test"},
      {"apex match is exact", "www-home", TenantRow("WWW-Home"), "WWW-Home.example.test"},
      {"no apex configured", "", TenantRow("www-home"), "www-home.example.test"},
  };
  for (const auto& c : cases) {
    Config cfg = BaseConfig();
    cfg.ApexTenantSlug = c.apex;
    EXPECT_EQ(cfg.HostForTenant(c.tenant), c.want) << c.name;
  }
}

TEST(PublicURLs, PortSuffixOnlyOffTheStandardPort) {
  struct Case {
    std::string port;
    std::string public_host;
    std::string url;
    std::string broker;
  };
  // An empty port counts as 443. On the standard port PublicHostFor gives the bare host, but on
  // another one a full origin with scheme and port, so its result is not always a host name.
  const std::vector<Case> cases = {
      {"", "acme.example.test", "https://acme.example.test/v1/auth/callback",
       "https://auth.example.test/jwks"},
      {"443", "acme.example.test", "https://acme.example.test/v1/auth/callback",
       "https://auth.example.test/jwks"},
      {"8443", "https://acme.example.test:8443", "https://acme.example.test:8443/v1/auth/callback",
       "https://auth.example.test:8443/jwks"},
  };
  for (const auto& c : cases) {
    Config cfg = BaseConfig();
    cfg.PublicHTTPSPort = c.port;
    EXPECT_EQ(cfg.PublicHostFor("acme.example.test"), c.public_host) << "port " << c.port;
    EXPECT_EQ(cfg.PublicURLFor("acme.example.test", "/v1/auth/callback"), c.url)
        << "port " << c.port;
    EXPECT_EQ(cfg.BrokerURLFor("/jwks"), c.broker) << "port " << c.port;
  }
  Config cfg = BaseConfig();
  cfg.PublicHTTPSPort = "8443";
  // An empty path adds no trailing slash, which matters where the result is compared as an issuer.
  EXPECT_EQ(cfg.BrokerURLFor(""), "https://auth.example.test:8443");
}

TEST(NamingRules, BlobRefAndUpstream) {
  Config cfg = BaseConfig();
  // Upper case is lowered and the underscore becomes a hyphen.
  EXPECT_EQ(cfg.BlobRefFor("Acme_Corp"), "/srv/tenants/acme-corp/blobs");
  // The 24 letters are cut to the first 14, then a hyphen and eight more characters follow, 23 in
  // all. Changing this rule would point existing tenants at other directories.
  EXPECT_EQ(cfg.BlobRefFor("abcdefghijklmnopqrstuvwx"),
            "/srv/tenants/abcdefghijklmn-93b0cabf/blobs");

  // A root known only later takes the place of the given one once it is.
  std::promise<std::string> later;
  // A shared future can be copied and read more than once, so Config stays copyable and each later
  // call can use the same value.
  cfg.TenantStorageRootLater = later.get_future().share();
  later.set_value("/home/ops/.local/state/vyr-tenants");
  EXPECT_EQ(cfg.BlobRefFor("acme"), "/home/ops/.local/state/vyr-tenants/acme/blobs");

  // With WorkloadPrefix left alone the name starts with "vyr"; setting it replaces just that part.
  EXPECT_EQ(cfg.HostedUpstreamFor("acme"), "vyr-tenant-acme:8080");
  cfg.WorkloadPrefix = "edge";
  EXPECT_EQ(cfg.HostedUpstreamFor("acme"), "edge-tenant-acme:8080");
}

TEST(ControlChannel, OnlyWithURLAndSecretAndNeverForCopies) {
  Config cfg = BaseConfig();
  cfg.ControlURL = "  https://cp.example.test/v1/self  ";
  cfg.ControlSecret = std::string(32, '\x07');
  db::Tenant tenant = TenantRow("acme");

  ControlEndpoint channel = cfg.ControlChannel(tenant);
  EXPECT_EQ(channel.URL, "https://cp.example.test/v1/self");
  // Verify gives back the tenant ID sealed into the token, so this checks both the signature and
  // whose token it is.
  EXPECT_EQ(token::control::Verify(cfg.ControlSecret, channel.Token), tenant.ID);

  // A snapshot gets neither URL nor token, even with both settings present. Comparing with an
  // empty ControlEndpoint covers both fields.
  EXPECT_EQ(cfg.ControlChannel(TenantRow("acme", std::nullopt, "snapshot")), ControlEndpoint{});
  // Each copy spoils one setting and leaves the other valid, so either one missing is shown to be
  // enough. Spaces alone count as no URL.
  Config blank_url = cfg;
  blank_url.ControlURL = "   ";
  EXPECT_EQ(blank_url.ControlChannel(tenant), ControlEndpoint{});
  Config no_secret = cfg;
  no_secret.ControlSecret.clear();
  EXPECT_EQ(no_secret.ControlChannel(tenant), ControlEndpoint{});
}

TEST(FeedbackToken, OnlyWithURLAndSecret) {
  Config cfg = BaseConfig();
  cfg.FeedbackURL = "https://cp.example.test/v1/feedback";
  cfg.FeedbackSecret = std::string(32, '\x09');
  const std::string id = "0190a4b2-0000-7000-8000-000000000001";

  std::string token = cfg.FeedbackToken(id);
  EXPECT_EQ(token::feedback::Verify(cfg.FeedbackSecret, token), id);
  // A feedback token is no control token, even under the same secret.
  EXPECT_EQ(token::control::Verify(cfg.FeedbackSecret, token), std::nullopt);

  Config blank_url = cfg;
  // The secret is still set, but without a usable URL no token is issued.
  blank_url.FeedbackURL = " ";
  EXPECT_EQ(blank_url.FeedbackToken(id), "");
  Config no_secret = cfg;
  no_secret.FeedbackSecret.clear();
  EXPECT_EQ(no_secret.FeedbackToken(id), "");
}

}  // namespace
}  // namespace steerd::reconcile

namespace steerd::reconcile {
namespace {

TEST(BrokerEntries, PairsInOrder) {
  Config cfg = BaseConfig();
  cfg.PublicHTTPSPort = "8443";
  db::Tenant tenant = TenantRow("acme");
  db::GetTenantAuthRow row;
  row.Mode = "broker";
  // Must not show up in the result: the audience entry is the tenant's ID.
  row.Audience = "ignored-audience";

  // The order is part of the comparison. Issuer, keys, authorize and token addresses lie on the
  // auth host, while the callback lies on the tenant's own host; all carry port 8443.
  const KeyValues defaults = {
      {"auth_broker.enabled", "true"},
      {"auth_broker.issuer", "https://auth.example.test:8443"},
      {"auth_broker.jwks_uri", "https://auth.example.test:8443/jwks"},
      {"auth_broker.audience", tenant.ID},
      {"auth_broker.authorize_url", "https://auth.example.test:8443/authorize"},
      {"auth_broker.token_url", "https://auth.example.test:8443/token"},
      {"auth_broker.callback_url", "https://shop.acme.test:8443/v1/auth/callback"},
      {"auth_broker.providers", R"(["microsoft","google"])"},
  };
  EXPECT_EQ(cfg.BrokerEntries("shop.acme.test", tenant, row), defaults);
  // An empty string must act like a value that was never set: the default providers stay and no
  // e-mail entry appears.
  row.Providers = "";
  row.SignupAdminEmail = "";
  EXPECT_EQ(cfg.BrokerEntries("shop.acme.test", tenant, row), defaults);

  row.Providers = R"(["google"])";
  row.SignupAdminEmail = "admin@acme.test";
  KeyValues chosen = defaults;
  // Index 7 is the providers entry, the last of the defaults. A new entry placed before it would
  // shift this index.
  chosen[7].second = R"(["google"])";
  // The e-mail comes after the defaults, and only when it is not empty.
  chosen.emplace_back("auth_broker.signup_admin_email", "admin@acme.test");
  EXPECT_EQ(cfg.BrokerEntries("shop.acme.test", tenant, row), chosen);
}

}  // namespace
}  // namespace steerd::reconcile
