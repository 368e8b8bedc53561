// Node plans, their hash, and the pure parts of the node actions.

#include "fleet/plan.h"

#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "fleet/actions.h"
#include "fleet/bundle_tree.h"
#include "fleet/observability.h"
#include "hostfiles/bundle.h"

namespace steerd::fleet {
namespace {

// Only the name has to be unique: the ID and the public address are derived from it, so "a-col"
// gets "a-col.example.net", the host that the peer strings below expect. Leaving out ip or key
// gives a node without a mesh address or without a tunnel key.
db::Node MakeNode(std::string name, std::string roles, std::string status = "active",
                  std::optional<std::string> ip = std::nullopt,
                  std::optional<std::string> key = std::nullopt) {
  db::Node n;
  // The ID must be built before the next line moves name away; the address then reads n.Name, not
  // the moved-from parameter.
  n.ID = "id-" + name;
  n.Name = std::move(name);
  n.Address = n.Name + ".example.net";
  n.Roles = std::move(roles);
  n.Status = std::move(status);
  n.WgIp = std::move(ip);
  n.WgPublicKey = std::move(key);
  return n;
}

// Returns the first matching step, or null. For wireguard the step's VYR_WG_IFACE must equal iface
// too, a missing key counting as empty; other actions ignore iface. The pointer points into plan,
// so with a temporary plan it is good only until the end of the full expression.
const NodeStep* Find(const std::vector<NodeStep>& plan, std::string_view action,
                     std::string_view iface = "") {
  for (const auto& s : plan) {
    if (s.Action != action) continue;
    auto it = s.Env.find("VYR_WG_IFACE");
    std::string got = it == s.Env.end() ? "" : it->second;
    if (action != "wireguard" || got == iface) return &s;
  }
  return nullptr;
}

// Order and repeats are kept, so comparing the result pins the sequence of the steps as well as
// their presence.
std::vector<std::string> Actions(const std::vector<NodeStep>& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan) out.push_back(s.Action);
  return out;
}

// Plans the same mesh from the side of an app node, the hub and an edge, then a mesh where nobody
// else has a key. Each planned node is picked by its index in nodes, so reordering that list
// changes what is tested.
TEST(NodePlan, MeshPeersAndStepsFollowRolesAndStatus) {
  std::vector<db::Node> nodes = {
      MakeNode("a-col", "collector", "active", "10.79.0.1", "KA"),
      MakeNode("b-app", "app", "active", "10.79.0.2", "KB"),
      MakeNode("c-drain", "app", "draining", "10.79.0.3", "KC"),
      MakeNode("d-nokey", "edge", "active", "10.79.0.4"),
      MakeNode("e-edge", "edge", "active", "10.79.0.5", "KE"),
  };
  std::vector<db::Tenant> tenants;
  NodeConfig cfg;
  std::vector<std::string> logged;
  // The lambda holds logged by reference, so logged has to outlive every use of cfg.
  cfg.Logger = [&](std::string_view l) { logged.emplace_back(l); };

  // The hub is reached at its public address on the mesh port; agents give
  // no endpoint; draining nodes, unkeyed nodes and the node itself are out.
  auto app = PlanFor({nodes, tenants, cfg}, nodes[1]);
  EXPECT_EQ(Actions(app),
            (std::vector<std::string>{"wireguard", "observability", "postgres", "backup-tools"}));
  EXPECT_EQ(app[0].Env.at("VYR_WG_ROLE"), "agent");
  // Each peer is key|address with an optional |endpoint, and peers are joined by semicolons. Of
  // the five nodes only KA and KE remain: KB is the planned node, KC is draining and d-nokey has
  // no key.
  EXPECT_EQ(app[0].Env.at("VYR_WG_PEERS"), "KA|10.79.0.1|a-col.example.net:51820;KE|10.79.0.5");
  const auto& obs = app[1].Env;
  EXPECT_EQ(obs.at("VYR_OBS_ROLE"), "agent");
  EXPECT_EQ(obs.at("VYR_METRICS_WRITE_URL"), "http://10.79.0.1:9090/api/v1/write");
  // A node without the edge role gets an explicit "0"; on the edge node further down the key is
  // absent instead.
  EXPECT_EQ(obs.at("VYR_OBS_PROBE_EDGE"), "0");
  EXPECT_FALSE(obs.contains("VYR_OBS_BIND"));

  auto hub = PlanFor({nodes, tenants, cfg}, nodes[0]);
  EXPECT_EQ(hub[0].Env.at("VYR_WG_ROLE"), "collector");
  EXPECT_EQ(hub[1].Env.at("VYR_OBS_BIND"), "10.79.0.1");
  // The collector role alone yields agent and stores; Grafana is not part of it.
  EXPECT_EQ(hub[1].Env.at("VYR_OBS_ROLE"), "agent,stores");

  // An edge without tenants gets no tenant tunnel; with one (even keyless)
  // it does.
  EXPECT_EQ(Find(PlanFor({nodes, tenants, cfg}, nodes[4]), "wireguard", "wg1"), nullptr);
  // t2 keeps no key on purpose: it counts as a tenant but can't become a peer, which is why only
  // T1 shows up in the peer list of wg1.
  db::Tenant t1, t2;
  t1.WgPublicKey = "T1";
  t1.TunnelIp = "10.79.1.2";
  tenants = {t2, t1};
  auto edge = PlanFor({nodes, tenants, cfg}, nodes[4]);
  const NodeStep* wg1 = Find(edge, "wireguard", "wg1");
  ASSERT_NE(wg1, nullptr);
  EXPECT_EQ(wg1->Env.at("VYR_WG_PEERS"), "T1|10.79.1.2");
  // The tenant tunnel has its own port, one above the 51820 of the mesh, since both interfaces
  // listen on the same host.
  EXPECT_EQ(wg1->Env.at("VYR_WG_PORT"), "51821");
  EXPECT_NE(Find(edge, "edge"), nullptr);
  EXPECT_FALSE(Find(edge, "observability")->Env.contains("VYR_OBS_PROBE_EDGE"));

  // An agent whose only possible peers have no keys leaves wg0 alone.
  std::vector<db::Node> lonely = {MakeNode("x", "edge", "active", "10.79.0.9"),
                                  MakeNode("y", "app", "active", "10.79.0.8")};
  // Earlier plans share this logger, so the list is emptied for the size check below to count only
  // the message about y.
  logged.clear();
  auto none = PlanFor({lonely, {}, cfg}, lonely[1]);
  EXPECT_EQ(Find(none, "wireguard"), nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "node reconcile: y has no tunnel peers yet; leaving wg0 alone");
  // Without a mesh address there is no mesh step at all.
  EXPECT_EQ(Actions(PlanFor({lonely, {}, cfg}, MakeNode("z", "app"))),
            (std::vector<std::string>{"observability", "postgres", "backup-tools"}));
}

// A single node with role all gets both tunnels: the first wireguard step makes it the mesh hub,
// the second is there because the tenant list is not empty, although its one tenant has no key.
TEST(NodePlan, RoleAllIsAHubWithEveryStepButNoGrafanaBind) {
  std::vector<db::Node> nodes = {MakeNode("all", "all", "active", "10.79.0.1", "K")};
  db::Tenant t;
  std::vector<db::Tenant> tenants = {t};
  NodeConfig cfg;
  auto plan = PlanFor({nodes, tenants, cfg}, nodes[0]);
  EXPECT_EQ(Actions(plan), (std::vector<std::string>{"wireguard", "wireguard", "observability",
                                                     "edge", "postgres", "backup-tools"}));
  EXPECT_EQ(plan[0].Env.at("VYR_WG_ROLE"), "collector");
  // The role is passed on as the word all, not spelled out as a list of parts.
  EXPECT_EQ(plan[2].Env.at("VYR_OBS_ROLE"), "all");
  EXPECT_EQ(plan[2].Env.at("VYR_OBS_BIND"), "10.79.0.1");
  EXPECT_FALSE(plan[2].Env.contains("VYR_GRAFANA_BIND"));
}

TEST(NodePlan, GrafanaSignInAndPlatformRoute) {
  std::vector<db::Node> nodes = {MakeNode("col", "collector", "active", "10.79.0.1", "K1"),
                                 MakeNode("gra", "grafana", "active", "10.79.0.2", "K2")};
  NodeConfig cfg;
  // The capitals check that the host is lowercased in both the root URL and the route.
  cfg.BaseHost = "Vyr.Example";
  cfg.GrafanaOAuthClientID = "cid";
  cfg.GrafanaOAuthClientSecret = "csecret";
  cfg.GrafanaOAuthIssuer = "https://forge.example.org//";
  // Entries are trimmed, blanks dropped and repeats removed with the first order kept, so this
  // list comes down to alice and bob in the role expression.
  cfg.GrafanaOperatorAllow = " alice, bob,alice ,, ";
  // Env is copied here, before the temporary plan it belongs to is destroyed at the end of the
  // statement.
  auto env = Find(PlanFor({nodes, {}, cfg}, nodes[1]), "observability")->Env;
  EXPECT_EQ(env.at("VYR_OBS_STORES_AT"), "10.79.0.1");
  EXPECT_EQ(env.at("VYR_GRAFANA_BIND"), "10.79.0.2");
  EXPECT_EQ(env.at("VYR_GRAFANA_OAUTH_ISSUER"), "https://forge.example.org");
  EXPECT_EQ(env.at("VYR_GRAFANA_OAUTH_ROLE_ATTRIBUTE_PATH"),
            "contains(`[\"alice\",\"bob\"]`, preferred_username) && 'Editor'");
  EXPECT_EQ(env.at("VYR_GRAFANA_ROOT_URL"), "https://grafana.vyr.example/");
  auto routes = GrafanaRoutes(nodes, cfg);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].Host, "grafana.vyr.example");
  EXPECT_EQ(routes[0].UpstreamTarget, "10.79.0.2:3000");
  EXPECT_EQ(routes[0].UpstreamKind, "service_proxy");

  // Root URLs that are no public https address withdraw the route but are
  // still handed to Grafana.
  for (std::string root : {"http://grafana.example.org/", "https://localhost:3000/",
                           "https://[::1]/", "https://127.0.0.2/"}) {
    // Each root URL starts from a fresh copy of the working configuration, so it alone can be the
    // reason that the route disappears.
    NodeConfig c = cfg;
    c.GrafanaRootURL = root;
    EXPECT_TRUE(GrafanaRoutes(nodes, c).empty()) << root;
    EXPECT_EQ(
        Find(PlanFor({nodes, {}, c}, nodes[1]), "observability")->Env.at("VYR_GRAFANA_ROOT_URL"),
        root);
  }
  // No handles: no sign-in keys and no route.
  NodeConfig c = cfg;
  // Only blanks and a comma: after trimming no handle is left, which counts the same as an empty
  // list.
  c.GrafanaOperatorAllow = " , ";
  EXPECT_FALSE(Find(PlanFor({nodes, {}, c}, nodes[1]), "observability")
                   ->Env.contains("VYR_GRAFANA_OAUTH_CLIENT_ID"));
  EXPECT_TRUE(GrafanaRoutes(nodes, c).empty());
  EXPECT_EQ(GrafanaRoleAttributePath("we`ird"),
            "contains(`[\"we\\u0060ird\"]`, preferred_username) && 'Editor'");
}

// First shows which inputs move the hash, then rebuilds the hashed text by hand to pin its exact
// form. A change to that form changes the hash of every plan, even when nothing about the nodes
// has changed.
TEST(PlanHash, CoversEveryInputAndHidesSecrets) {
  NodeConfig cfg;
  cfg.HashKey = std::string(32, 'k');
  // The edge step has an empty Env of its own, yet the expected text below lists four settings
  // under it: they come from the configuration.
  const std::vector<NodeStep> plan = {
      {"observability", {{"A", "1"}, {"VYR_ALERT_WEBHOOK_TOKEN", "tok"}}}, {"edge", {}}};
  const std::string base = PlanHash("b", plan, cfg);
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base, PlanHash("b", plan, cfg));

  // Applies one mutation to fresh copies of plan, configuration and bundle, and tells whether the
  // hash differs from base. The mutations therefore never add up.
  auto changed = [&](auto mutate) {
    auto p = plan;
    NodeConfig c = cfg;
    std::string bundle = "b";
    mutate(p, c, bundle);
    return PlanHash(bundle, p, c) != base;
  };
  EXPECT_TRUE(changed([](auto&, auto&, auto& b) { b = "c"; }));
  EXPECT_TRUE(changed([](auto& p, auto&, auto&) { p[0].Env["A"] = "2"; }));
  // The steps themselves stay the same here; only their order differs, and that must count.
  EXPECT_TRUE(changed([](auto& p, auto&, auto&) { std::swap(p[0], p[1]); }));
  EXPECT_TRUE(changed([](auto& p, auto&, auto&) { p[0].Env["VYR_ALERT_WEBHOOK_TOKEN"] = "t2"; }));
  EXPECT_TRUE(changed([](auto&, auto& c, auto&) { c.Netcup.APIPassword = "pw"; }));
  EXPECT_TRUE(changed([](auto&, auto& c, auto&) { c.EdgeInternalIssuer = true; }));
  EXPECT_TRUE(changed([](auto&, auto& c, auto&) { c.BaseHost = "other.example"; }));
  // Neither step of this plan uses the Grafana root URL, so changing it must not make the node
  // look out of date.
  EXPECT_FALSE(changed([](auto&, auto& c, auto&) { c.GrafanaRootURL = "unused by this plan"; }));

  // A hash over the plain secret would let anyone who reads the API's hash
  // test guesses of the token offline: secrets enter only as an HMAC.
  auto mac = [&](std::string_view v) {
    return "hmac:" + crypto::HexEncode(crypto::HmacSha256(cfg.HashKey, v));
  };
  // The text has one bundle line, then a run line for each step in plan order with its settings
  // indented below, sorted by name. Unset settings are still written, with nothing after the
  // equals sign unless they are secret.
  auto text = [&](std::string token, std::string netcup_key, std::string netcup_pw) {
    return "bundle b\nrun observability\n  A=1\n  VYR_ALERT_WEBHOOK_TOKEN=" + token +
           "\n  VYR_BASE_HOST=\nrun edge\n  NETCUP_API_KEY=" + netcup_key +
           "\n  NETCUP_API_PASSWORD=" + netcup_pw +
           "\n  NETCUP_CUSTOMER_NUMBER=\n  VYR_EDGE_ISSUER=acme\n";
  };
  // The unset Netcup key and password also go through the HMAC, as mac(""), so the text doesn't
  // show in clear that they are empty.
  EXPECT_EQ(base, crypto::HexEncode(crypto::Sha256(text(mac("tok"), mac(""), mac("")))));
  EXPECT_NE(base, crypto::HexEncode(crypto::Sha256(text("tok", "", ""))));
  NodeConfig other = cfg;
  // With the same plan and secrets, a new key changes every HMAC and so the whole hash.
  other.HashKey = std::string(32, 'j');
  EXPECT_NE(PlanHash("b", plan, other), base);
}

// The hash is computed along two routes, over the fleet tree and by the bundle package itself.
// They must agree, or the same files would seem to be two different bundles.
TEST(PlanHash, BundleHashMatchesTheBundlesOwn) {
  auto hashed = HashTree(BundleTree(hostfiles::Bundle()));
  ASSERT_TRUE(hashed) << hashed.error().Message();
  EXPECT_EQ(*hashed, hostfiles::HashFS(hostfiles::Bundle()));
}

TEST(WireGuardConfig, PeersParseAndRender) {
  // Spaces go even from inside the key, so " K A" becomes KA. The second entry has no key and the
  // third no address, so both are dropped; B has no endpoint and is kept.
  auto peers = ParseWireGuardPeers(" K A|10.0.0.1|h:1 ;|10.0.0.9;onlykey;B|10.0.0.2");
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], (WireGuardPeer{"KA", "10.0.0.1", "h:1"}));
  EXPECT_EQ(peers[1], (WireGuardPeer{"B", "10.0.0.2", ""}));
  EXPECT_TRUE(ParseWireGuardPeers("").empty());
  // Every peer is limited to its own address as a /32. Endpoint and keepalive appear together, and
  // only for a peer that has an endpoint.
  EXPECT_EQ(WireGuardPeerConfig("51820", peers),
            "ListenPort = 51820\n\n[Peer]\nPublicKey = KA\nAllowedIPs = 10.0.0.1/32\n"
            "Endpoint = h:1\nPersistentKeepalive = 25\n\n[Peer]\nPublicKey = B\n"
            "AllowedIPs = 10.0.0.2/32\n");
  EXPECT_EQ(WireGuardPeerConfig("", {}), "");
}

TEST(ObservabilityInputs, RolesBindsAndRefusals) {
  struct Case {
    StepEnv env;
    std::string error;  // empty: accepted
  };
  // The trailing comma in "agent," leaves a blank role, which is refused, while blanks around real
  // names are accepted. The bind cases cover the wildcard address in its IPv4 and its bracketed
  // IPv6 form.
  const Case cases[] = {
      {{{"VYR_OBS_ROLE", "agent,"}}, "VYR_OBS_ROLE must be"},
      {{{"VYR_OBS_ROLE", " agent , stores "}}, ""},
      {{{"VYR_OBS_ROLE", "bogus"}}, "(got \"bogus\")"},
      {{{"VYR_ALERT_WEBHOOK_TOKEN", "t"}}, "nowhere to send an alert"},
      {{{"VYR_ALERT_WEBHOOK_URL", "ftp://x"}}, "must be an http:// or https:// URL"},
      {{{"VYR_ALERT_WEBHOOK_URL", "https://x/\nroute: {}"}}, "control characters"},
      {{{"VYR_OBS_BIND", "0.0.0.0"}}, "refusing to bind 0.0.0.0"},
      {{{"VYR_GRAFANA_BIND", "[::]"}}, "refusing to bind Grafana to [::]"},
      {{{"VYR_OBS_PROBE_EDGE", "maybe"}}, "must be a boolean"},
  };
  for (const auto& c : cases) {
    auto in = ParseObsInputs(c.env);
    if (c.error.empty()) {
      EXPECT_TRUE(in) << in.error().Message();
    } else {
      ASSERT_FALSE(in);
      // Only a fragment is compared, so the wording around it may change without breaking the
      // case.
      EXPECT_NE(in.error().Message().find(c.error), std::string::npos) << in.error().Message();
    }
  }
  // Here collector means stores and Grafana without the agent, and "off" is read as a false
  // boolean. What is left unset falls back to loopback addresses and the built-in hosts.
  auto collector = ParseObsInputs({{"VYR_OBS_ROLE", "collector"}, {"VYR_OBS_PROBE_EDGE", "off"}});
  ASSERT_TRUE(collector);
  EXPECT_FALSE(collector->RunAgent);
  EXPECT_TRUE(collector->RunStores && collector->RunGrafana);
  EXPECT_FALSE(collector->ProbeEdge);
  EXPECT_EQ(collector->StoresBind, "127.0.0.1");
  EXPECT_EQ(collector->StoresAt, "127.0.0.1");
  EXPECT_EQ(collector->EdgeProbeURL,
            std::string("https://") + std::string(kDefaultControlHost) + "/livez");
  EXPECT_EQ(collector->OAuthIssuer, kDefaultForge);
}

TEST(GrafanaHelpers, ProviderNamePasswordAndEnvValues) {
  EXPECT_EQ(OAuthProviderName("https://forge.example.org/sub/path"), "forge.example.org");
  EXPECT_EQ(OAuthProviderName("https://"), "forge");
  // Lines are trimmed and the last assignment wins, so 3 beats 1. The next check shows that the
  // whole name must match: AB is not A.
  EXPECT_EQ(EnvValue(" A=1\nB=2\n A=3 \n", "A"), "3");
  EXPECT_EQ(EnvValue("AB=1\n", "A"), "");
  auto p1 = GenerateGrafanaPassword(), p2 = GenerateGrafanaPassword();
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->size(), 24u);
  EXPECT_NE(*p1, *p2);
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (char ch : *p1) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << *p1;
}

}  // namespace
}  // namespace steerd::fleet
