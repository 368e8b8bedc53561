/*
 * Renders the install text for self-hosted tenants from database rows and checks it after parsing
 * it back as INI. The fixture supplies options, tenants and nodes; Rules supplies host names, the
 * control channel and the broker entries. The tunnel peer comes from a node row, so a test that
 * expects a rendered text adds an edge node first. The remaining tests cover which edge is chosen
 * and the reason given when a render is refused.
 */
#include "selfhost/installer.h"

#include <gtest/gtest.h>

#include "conf/ini.h"
#include "crypto/encoding.h"
#include "crypto/x25519.h"
#include "support/reconcile/rows.h"

namespace steerd::selfhost {
namespace {

// Stored as the edge node's tunnel key and expected back unchanged as edge_public_key.
constexpr std::string_view kEdgeKey = "ZWRnZS10dW5uZWwta2V5LXB1YmxpYy1oYWxmLTMyYj0=";

// Host names under example.test, a control channel on while a URL is set.
class Rules final : public TenantRules {
 public:
  explicit Rules(std::string control_url) : control_url_(std::move(control_url)) {}
  std::string HostForTenant(const db::Tenant& tenant) const override {
    return tenant.Slug + ".example.test";
  }
  std::pair<std::string, std::string> ControlChannel(const db::Tenant& tenant) const override {
    // An empty pair means there is no control channel, and Render refuses such a tenant. Otherwise
    // the token contains the tenant's ID, so a test can see that it was made for the right one.
    if (control_url_.empty()) return {};
    return {control_url_, "token-" + tenant.ID};
  }
  reconcile::KeyValues BrokerEntries(std::string_view host, const db::Tenant& tenant,
                                     const db::GetTenantAuthRow& row) const override {
    // Keys are given in dotted form, section first. The email is optional in the auth row and
    // becomes an empty string when null.
    return {{"auth_broker.audience", tenant.ID},
            {"auth_broker.callback_url", "https://" + std::string(host) + "/v1/auth/callback"},
            {"auth_broker.signup_admin_email", row.SignupAdminEmail.value_or("")}};
  }

 private:
  std::string control_url_;
};

class InstallerTest : public reconcile::testing::DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // DELETE would run although the database setup had failed.
    if (HasFatalFailure()) return;
    // Every test starts without nodes; tenants have unique slugs.
    Exec("DELETE FROM node");
  }

  // Several values are untidy on purpose: blanks around the MCP URL and the owner, and two slashes
  // after the packages URL. The rendered text must hold them trimmed. The image tag "stable" is
  // expected as the release channel.
  SelfHostInstaller::Options Defaults() {
    SelfHostInstaller::Options o{.Q = Q()};
    o.Rules = std::make_shared<Rules>("https://control.example.test");
    o.MCPPublicURL = " https://mcp.example.test/mcp ";
    o.PackagesBaseURL = "https://forge.example.test/api/packages//";
    o.PackagesOwner = " vyr ";
    o.TenantImage = "forge.example.test/vyr/vyrd:stable";
    o.AccessSigningKey = [](const std::string& id) { return "signing-" + id; };
    return o;
  }

  // Tunnel addresses are unique per tenant.
  db::Tenant SelfHosted(const std::string& slug, bool tunnelled = true) {
    static int host = 4;
    std::optional<std::string> tunnel;
    if (tunnelled) tunnel = "10.77.0." + std::to_string(++host);
    return MakeTenant(slug, [&](db::CreateTenantParams& p) {
      p.HostingKind = "self_host";
      p.TunnelIp = tunnel;
    });
  }

  // Takes two statements: the row is created first and the tunnel key is set on it afterwards.
  // Passing nullopt gives a node without a key, which cannot serve as an edge.
  void AddNode(const std::string& name, const std::string& address, const std::string& roles,
               const std::string& status, std::optional<std::string> tunnel_key) {
    db::CreateNodeParams p;
    p.ID = NewID();
    p.Name = name;
    p.Address = address;
    p.SshUser = "root";
    p.SshPort = 22;
    p.Roles = roles;
    p.Status = status;
    p.CreatedAt = NowMillis();
    auto node = Q().nodes.CreateNode(ctx_, p);
    ASSERT_TRUE(node) << node.error().Message();
    auto keyed = Q().nodes.SetNodeTenantWireguard(ctx_, {p.ID, tunnel_key, NowMillis()});
    ASSERT_TRUE(keyed) << keyed.error().Message();
  }

  static conf::IniFile Parse(const std::string& text) {
    auto ini = conf::ParseIni(text);
    // A function that returns a value cannot use ASSERT, so a parse error is recorded here and an
    // empty file is returned. Later lookups then yield "<no section>".
    EXPECT_TRUE(ini) << ini.error().Message();
    return ini.value_or(conf::IniFile{});
  }

  // The two marker strings keep a missing section or key apart from a key with an empty value,
  // which the check on dsn relies on.
  static std::string Value(const conf::IniFile& ini, std::string_view section,
                           std::string_view key) {
    const auto* s = ini.Find(section);
    if (s == nullptr) return "<no section>";
    const auto* v = s->Find(key);
    return v == nullptr ? "<no key>" : *v;
  }

  static std::vector<std::string> Sections(const conf::IniFile& ini) {
    std::vector<std::string> out;
    for (const auto& s : ini.sections) {
      // Sections without a name are left out, so the result lists named sections in file order.
      if (!s.name.empty()) out.push_back(s.name);
    }
    return out;
  }
};

TEST_F(InstallerTest, RendersTheInstallTextWithAFreshIdentity) {
  AddNode("edge-a", "203.0.113.10", "edge", "active", std::string(kEdgeKey));
  const auto tenant = SelfHosted("home");
  SelfHostInstaller installer(Defaults());
  auto first = installer.Render(ctx_, tenant);
  ASSERT_TRUE(first) << first.error().Message();
  const auto ini = Parse(first->INI);
  EXPECT_EQ(Sections(ini), (std::vector<std::string>{"server", "database", "storage", "security",
                                                     "services", "tunnel"}));
  EXPECT_EQ(Value(ini, "server", "public_host"), "home.example.test");
  // This tenant has no auth row, which gives "off".
  EXPECT_EQ(Value(ini, "server", "auth"), "off");
  EXPECT_EQ(Value(ini, "database", "dsn"), "");
  EXPECT_EQ(Value(ini, "storage", "blob_dir"), "/opt/vyr/blobs");
  EXPECT_EQ(Value(ini, "services", "mcp_url"), "https://mcp.example.test/mcp");
  EXPECT_EQ(Value(ini, "services", "control_url"), "https://control.example.test");
  EXPECT_EQ(Value(ini, "services", "control_token"), "token-" + tenant.ID);
  EXPECT_EQ(Value(ini, "services", "packages_base_url"), "https://forge.example.test/api/packages");
  EXPECT_EQ(Value(ini, "services", "packages_owner"), "vyr");
  EXPECT_EQ(Value(ini, "services", "release_channel"), "stable");
  EXPECT_EQ(Value(ini, "tunnel", "edge_public_key"), kEdgeKey);
  // The node's address is joined with the tunnel port, 51821.
  EXPECT_EQ(Value(ini, "tunnel", "edge_endpoint"), "203.0.113.10:51821");
  // The tenant row holds a bare address; the /24 is added while rendering.
  EXPECT_EQ(Value(ini, "tunnel", "address"), *tenant.TunnelIp + "/24");
  // The parsed value cannot show how the line was written, so the raw text is searched for an
  // empty dsn without quotes.
  EXPECT_NE(first->INI.find("dsn =\n"), std::string::npos);

  // The private key is a clamped scalar whose public half was returned.
  auto priv = crypto::Base64Decode(Value(ini, "tunnel", "private_key"));
  ASSERT_TRUE(priv);
  ASSERT_EQ(priv->size(), 32u);
  // X25519 clamping clears the low three bits of the first byte, and in the last byte clears bit 7
  // and sets bit 6, hence 0x40 under the mask 0xc0.
  EXPECT_EQ(static_cast<unsigned char>((*priv)[0]) & 7, 0);
  EXPECT_EQ(static_cast<unsigned char>((*priv)[31]) & 0xc0, 0x40);
  // Deriving the public key again proves that the returned key belongs to the private key in the
  // text.
  EXPECT_EQ(crypto::Base64Encode(*crypto::X25519Base(*priv)), first->PublicKey);
  const auto secret = Value(ini, "security", "secret_key");
  // 32 bytes in Base64 make 44 characters: ten groups of three bytes give 40, and the two bytes
  // left over give three characters and one "=".
  EXPECT_EQ(secret.size(), 44u);
  EXPECT_EQ(secret.back(), '=');

  // The same tenant rendered again gets a new key pair and a new secret, so the two install texts
  // are not interchangeable.
  auto second = installer.Render(ctx_, tenant);
  ASSERT_TRUE(second) << second.error().Message();
  const auto again = Parse(second->INI);
  EXPECT_NE(second->PublicKey, first->PublicKey);
  EXPECT_NE(Value(again, "tunnel", "private_key"), Value(ini, "tunnel", "private_key"));
  EXPECT_NE(Value(again, "security", "secret_key"), secret);
}

TEST_F(InstallerTest, BrokerSignInAddsTheBrokerSectionEndingWithTheSigningKey) {
  // A node with the role "all" serves as an edge as well.
  AddNode("edge-a", "203.0.113.10", "all", "active", std::string(kEdgeKey));
  const auto tenant = SelfHosted("brokered");
  // The auth row is what switches the rendered mode from "off" to "broker".
  db::CreateTenantAuthParams auth{.ID = NewID(), .TenantID = tenant.ID, .Mode = "broker"};
  auth.SignupAdminEmail = "owner@example.test";
  auth.CreatedAt = auth.UpdatedAt = NowMillis();
  ASSERT_TRUE(Q().auth.CreateTenantAuth(ctx_, auth));
  auto rendered = SelfHostInstaller(Defaults()).Render(ctx_, tenant);
  ASSERT_TRUE(rendered) << rendered.error().Message();
  const auto ini = Parse(rendered->INI);
  EXPECT_EQ(Value(ini, "server", "auth"), "broker");
  const auto* broker = ini.Find("auth_broker");
  ASSERT_NE(broker, nullptr);
  EXPECT_EQ(Value(ini, "auth_broker", "audience"), tenant.ID);
  EXPECT_EQ(Value(ini, "auth_broker", "signup_admin_email"), "owner@example.test");
  // Calling back() on an empty list is undefined, so this has to be a fatal check.
  ASSERT_FALSE(broker->keys.empty());
  // The signing key comes from the AccessSigningKey option, called with the tenant's ID, and
  // follows the entries that Rules supplies.
  EXPECT_EQ(broker->keys.back(),
            (std::pair<std::string, std::string>{"access_signing_key", "signing-" + tenant.ID}));
}

// An edge qualifies when it is active, has the role "edge" or "all" and holds a key that is not
// blank. Name order decides between several: edge-b is inserted first, yet edge-a wins. IPv6
// addresses need brackets so that the port can be told from the address.
TEST_F(InstallerTest, TheFirstQualifyingEdgeByNameIsThePeer) {
  struct Node {
    const char* name;
    const char* address;
    const char* roles;
    const char* status;
    std::optional<std::string> key;
  };
  struct Case {
    const char* what;
    std::vector<Node> nodes;
    std::string endpoint;  // empty: no edge qualifies
  } cases[] = {
      {"two edges, the name sorting first wins",
       {{"edge-b", "198.51.100.2", "edge", "active", "b-key"},
        {"edge-a", "198.51.100.1", "edge", "active", "a-key"}},
       "198.51.100.1:51821"},
      {"draining, keyless and non-edge nodes are skipped",
       {{"a-drain", "198.51.100.1", "edge", "draining", "k"},
        {"b-nokey", "198.51.100.2", "edge", "active", std::nullopt},
        {"c-blank", "198.51.100.3", "edge", "active", "  "},
        {"d-app", "198.51.100.4", "app", "active", "k"},
        {"e-all", "198.51.100.5", "all", "active", "k"}},
       "198.51.100.5:51821"},
      {"an IPv6 edge is bracketed",
       {{"edge", "2001:db8::1", "edge", "active", "k"}},
       "[2001:db8::1]:51821"},
      {"no edge", {{"app", "198.51.100.1", "app", "active", "k"}}, ""},
  };
  SelfHostInstaller installer(Defaults());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Nodes left from the case before could qualify too, and the "no edge" case would then find
    // one.
    Exec("DELETE FROM node");
    for (const auto& n : c.nodes) AddNode(n.name, n.address, n.roles, n.status, n.key);
    auto edge = installer.FindEdgeTunnel(ctx_);
    if (c.endpoint.empty()) {
      ASSERT_FALSE(edge);
      // The missing tunnel is reported as a conflict, not as a validation error.
      EXPECT_TRUE(edge.error().Is(ErrorKind::kConflict));
      EXPECT_EQ(edge.error().Message(),
                "conflict: the edge has not brought its tenant tunnel up yet");
    } else {
      ASSERT_TRUE(edge) << edge.error().Message();
      EXPECT_EQ(edge->Endpoint, c.endpoint);
    }
  }
}

TEST_F(InstallerTest, RefusalsNameTheirCause) {
  // A qualifying edge is present, so none of the refusals below can be due to a missing one.
  AddNode("edge-a", "203.0.113.10", "edge", "active", std::string(kEdgeKey));
  // MakeTenant without changes gives a tenant that is not self-hosted.
  const auto hosted = MakeTenant("hosted");
  const auto untunnelled = SelfHosted("untunnelled", false);
  const auto good = SelfHosted("good");
  auto pinned = Defaults();
  // An image named by digest has no tag to take the release channel from.
  pinned.TenantImage = "forge.example.test/vyr/vyrd@sha256:" + std::string(64, 'a');
  auto no_control = Defaults();
  no_control.Rules = std::make_shared<Rules>("");
  struct Case {
    const char* what;
    SelfHostInstaller::Options options;
    db::Tenant tenant;
    // kNone marks the cases in which only the message is checked, not the kind.
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"hosted", Defaults(), hosted, ErrorKind::kValidation,
       "validation failed: tenant " + hosted.Slug + " is not self-hosted"},
      {"no tunnel address", Defaults(), untunnelled, ErrorKind::kConflict,
       "conflict: tenant " + untunnelled.Slug + " holds no tunnel address"},
      {"pinned image", pinned, good, ErrorKind::kNone, "pins a digest"},
      {"no control URL", no_control, good, ErrorKind::kNone,
       "this control plane has no public URL for tenants to report to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rendered = SelfHostInstaller(c.options).Render(ctx_, c.tenant);
    ASSERT_FALSE(rendered);
    // Searches for a part of the message, because the table gives just a fragment for the pinned
    // image.
    EXPECT_NE(rendered.error().Message().find(c.message), std::string::npos)
        << rendered.error().Message();
    if (c.kind != ErrorKind::kNone) {
      EXPECT_TRUE(rendered.error().Is(c.kind));
    }
  }
}

}  // namespace
}  // namespace steerd::selfhost
