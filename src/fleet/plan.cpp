/*
 * Derives, from node rows, tenant rows and settings, the ordered steps a node should have, and
 * folds them into one hash that changes when its inputs do. PlanFor expands the stored roles once
 * and builds the step environments through PeerList, TenantPeerList and ObsEnv; PlanHash then
 * writes those steps out as text, adds the settings that actions read for themselves, and digests
 * the result. Because a changed hash makes a node be applied again, lists are sorted and maps are
 * ordered so that equal inputs give equal text. The Grafana lookups serve both the observability
 * step and the edge route, which keeps the two in agreement.
 */
#include "fleet/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/host_port.h"
#include "core/json_text.h"
#include "core/labels.h"
#include "core/text.h"
#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "fleet/roles.h"
#include "naming/tunnel.h"
#include "ssh/target.h"

namespace steerd::fleet {
namespace {

using Roles = std::set<std::string, std::less<>>;

bool Has(const Roles& roles, std::string_view role) { return roles.contains(role); }

// Grafana makes a hub only when it does not share its node with the edge: {grafana} is a hub,
// {grafana, edge} is not, {collector, edge} is. PlanFor gives a hub the wireguard role
// "collector", and PeerList adds an endpoint to its entries.
bool HubOf(const Roles& r) {
  return Has(r, kRoleCollector) || Has(r, kRoleScratch) ||
         (Has(r, kRoleGrafana) && !Has(r, kRoleEdge));
}

bool Present(const std::optional<std::string>& v) { return v.has_value() && !v->empty(); }

// Sorting keeps the order of database rows out of the plan hash: {"b|2", "a|1"} and {"a|1", "b|2"}
// both become "a|1;b|2". An empty list gives an empty string.
std::string JoinSorted(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ";";
    out += entries[i];
  }
  return out;
}

// A tenant that has no public key or no tunnel address yet is left out; once its row has both, the
// list changes, and with it the plan hash of the edge nodes.
std::string TenantPeerList(const std::vector<db::Tenant>& tenants) {
  std::vector<std::string> entries;
  for (const auto& t : tenants) {
    if (Present(t.WgPublicKey) && t.TunnelIp) entries.push_back(*t.WgPublicKey + "|" + *t.TunnelIp);
  }
  return JoinSorted(std::move(entries));
}

// The first match in row order wins, so the result depends on the caller passing nodes in a stable
// order. A node with both Grafana and edge roles is passed over.
std::string RemoteGrafanaTunnelIP(const std::vector<db::Node>& nodes) {
  for (const auto& n : nodes) {
    if (n.Status != kStatusActive || !n.WgIp) continue;
    auto roles = ExpandRoles(n.Roles);
    if (Has(roles, kRoleGrafana) && !Has(roles, kRoleEdge)) return *n.WgIp;
  }
  return "";
}

// (public host, upstream) of Grafana's route through the edge.
std::optional<std::pair<std::string, std::string>> GrafanaVhost(const std::vector<db::Node>& nodes,
                                                                const NodeConfig& cfg) {
  auto host = cfg.GrafanaPublicHost();
  if (!host || !cfg.GrafanaSignInComplete()) return std::nullopt;
  std::string ip = RemoteGrafanaTunnelIP(nodes);
  if (ip.empty()) return std::nullopt;
  return std::make_pair(*host, ip + ":3000");
}

// The agent is part of each result, since "all" stands for agent, stores and grafana together; a
// node with neither role still gets "agent".
std::string ObsRole(const Roles& r) {
  const bool collector = Has(r, kRoleCollector), grafana = Has(r, kRoleGrafana);
  if (collector && grafana) return "all";
  if (collector) return "agent,stores";
  if (grafana) return "agent,grafana";
  return "agent";
}

// Inputs that do not apply are left out of the map instead of being set to an empty value. Any key
// added here also enters the plan hash.
std::map<std::string, std::string> ObsEnv(const PlanInputs& in, const db::Node& node,
                                          const Roles& r) {
  const NodeConfig& cfg = in.Config;
  std::map<std::string, std::string> env;
  const std::string c = CollectorTunnelIP(in.Nodes);
  const bool collector = Has(r, kRoleCollector), grafana = Has(r, kRoleGrafana),
             edge = Has(r, kRoleEdge);
  env["VYR_OBS_ROLE"] = ObsRole(r);
  if (collector && node.WgIp) env["VYR_OBS_BIND"] = *node.WgIp;
  // Only a Grafana node that does not hold the stores itself has to be told where they are.
  if (grafana && !collector && !c.empty()) env["VYR_OBS_STORES_AT"] = c;
  if (grafana && !edge && node.WgIp) env["VYR_GRAFANA_BIND"] = *node.WgIp;
  if (!c.empty()) {
    env["VYR_METRICS_WRITE_URL"] = "http://" + c + ":9090/api/v1/write";
    env["VYR_LOGS_WRITE_URL"] =
        "http://" + c + ":9428/insert/loki/api/v1/push?_msg_field=message,msg,uri";
  }
  if (!cfg.ControlHost.empty()) env["CONTROL_HOST"] = cfg.ControlHost;
  // The client secret reaches only nodes with the Grafana role, and only when sign-in is complete;
  // otherwise none of the OAuth keys nor the root URL is set.
  if (grafana && cfg.GrafanaSignInComplete()) {
    env["VYR_GRAFANA_OAUTH_ISSUER"] = cfg.GrafanaIssuer();
    env["VYR_GRAFANA_OAUTH_CLIENT_ID"] = cfg.GrafanaOAuthClientID;
    env["VYR_GRAFANA_OAUTH_CLIENT_SECRET"] = cfg.GrafanaOAuthClientSecret;
    env["VYR_GRAFANA_OAUTH_ROLE_ATTRIBUTE_PATH"] =
        GrafanaRoleAttributePath(cfg.GrafanaOperatorAllow);
    // The lookup covers the whole fleet, not this node, so it may come back empty;
    // GrafanaRootURLFor then uses the configured URL or the localhost one.
    auto vhost = GrafanaVhost(in.Nodes, cfg);
    env["VYR_GRAFANA_ROOT_URL"] =
        cfg.GrafanaRootURLFor(vhost ? std::optional(vhost->first) : std::nullopt);
  }
  std::string webhook(TrimSpace(cfg.AlertWebhookURL));
  // A token without a URL is dropped, as there is nothing to send it to.
  if (collector && !webhook.empty()) {
    env["VYR_ALERT_WEBHOOK_URL"] = webhook;
    std::string token(TrimSpace(cfg.AlertWebhookToken));
    if (!token.empty()) env["VYR_ALERT_WEBHOOK_TOKEN"] = token;
  }
  if (!edge) env["VYR_OBS_PROBE_EDGE"] = "0";
  return env;
}

// Values that must not be readable from a hash the API shows.
bool SecretKey(std::string_view key) {
  // A step input that holds a secret has to be listed here, or PlanHash writes its value unkeyed
  // into the text it digests.
  return key == "VYR_GRAFANA_OAUTH_CLIENT_SECRET" || key == "VYR_ALERT_WEBHOOK_TOKEN" ||
         key == "NETCUP_API_KEY" || key == "NETCUP_API_PASSWORD";
}

}  // namespace

std::chrono::milliseconds NodeConfig::EffectiveForceInterval() const {
  using namespace std::chrono_literals;
  return ForceInterval <= 0ms ? std::chrono::milliseconds(1h) : ForceInterval;
}

std::optional<std::string> NodeConfig::GrafanaPublicHost() const {
  std::string_view root = TrimSpace(GrafanaRootURL);
  if (root.empty()) {
    std::string host = PlatformHost("grafana", BaseHost);
    if (host.empty()) return std::nullopt;
    return host;
  }
  constexpr std::string_view kScheme = "https://";
  if (root.size() < kScheme.size() || ToLower(root.substr(0, kScheme.size())) != kScheme) {
    return std::nullopt;
  }
  std::string_view rest = root.substr(kScheme.size());
  // The path, query and fragment go first, because an '@' in one of them would otherwise be taken
  // for the end of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  auto host_port = SplitHostOptionalPort(rest);
  if (!host_port) return std::nullopt;
  const std::string host = ToLower(host_port->host);
  // A loopback name means something only on the machine itself, so it yields no public host and
  // therefore no edge route.
  if (host.empty() || host == "localhost" || host == "::1" || host.starts_with("127.")) {
    return std::nullopt;
  }
  return host;
}

// A configured URL is returned as written, apart from outer blanks, even if GrafanaPublicHost
// finds no public host in it.
std::string NodeConfig::GrafanaRootURLFor(const std::optional<std::string>& public_host) const {
  std::string_view root = TrimSpace(GrafanaRootURL);
  if (!root.empty()) return std::string(root);
  if (public_host && !public_host->empty()) return "https://" + *public_host + "/";
  return "http://localhost:3000/";
}

std::string NodeConfig::GrafanaIssuer() const {
  std::string_view issuer = TrimSpace(GrafanaOAuthIssuer);
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  return issuer.empty() ? std::string(kDefaultForge) : std::string(issuer);
}

// The operator list counts too: with client id and secret set but a list such as " , ", no handle
// remains and sign-in stays incomplete.
bool NodeConfig::GrafanaSignInComplete() const {
  return !GrafanaOAuthClientID.empty() && !GrafanaOAuthClientSecret.empty() &&
         !GrafanaRoleAttributePath(GrafanaOperatorAllow).empty();
}

// Builds a JMESPath expression around a JSON array. The list "ann, bob,ann" is trimmed and
// stripped of repeats in first-seen order, giving contains(`["ann","bob"]`, preferred_username) &&
// 'Editor'.
std::string GrafanaRoleAttributePath(std::string_view handles) {
  std::vector<std::string> kept;
  size_t start = 0;
  // The comparison includes the end so that the piece after the last comma is handled; with no
  // comma left, start becomes size + 1 and the loop ends.
  while (start <= handles.size()) {
    size_t comma = handles.find(',', start);
    if (comma == std::string_view::npos) comma = handles.size();
    std::string h(TrimSpace(handles.substr(start, comma - start)));
    if (!h.empty() && std::find(kept.begin(), kept.end(), h) == kept.end()) kept.push_back(h);
    start = comma + 1;
  }
  if (kept.empty()) return "";
  std::string array = "[";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) array += ",";
    AppendJsonString(array, kept[i], HtmlEscape::kNo);
  }
  array += "]";
  std::string escaped;
  for (char ch : array) {
    if (ch == '`') {
      escaped += "\\u0060";
    } else {
      escaped += ch;
    }
  }
  return "contains(`" + escaped + "`, preferred_username) && 'Editor'";
}

bool IsHub(std::string_view stored_roles) { return HubOf(ExpandRoles(stored_roles)); }

// With several active collectors the first in row order is used, so ObsEnv points the nodes of one
// pass at the same stores.
std::string CollectorTunnelIP(const std::vector<db::Node>& nodes) {
  for (const auto& n : nodes) {
    if (n.Status == kStatusActive && n.WgIp && ExpandRoles(n.Roles).contains(kRoleCollector)) {
      return *n.WgIp;
    }
  }
  return "";
}

// An entry is "key|address", and for a hub "key|address|endpoint", where the endpoint joins the
// node's SSH-side address with the fleet's mesh port. The node itself and nodes without a key or
// address are left out, so a new node appears to its peers only after its key has been recorded.
std::string PeerList(const std::vector<db::Node>& nodes, const db::Node& self, int mesh_port) {
  std::vector<std::string> entries;
  for (const auto& n : nodes) {
    if (n.ID == self.ID || n.Status != kStatusActive || !Present(n.WgPublicKey) || !n.WgIp) {
      continue;
    }
    std::string entry = *n.WgPublicKey + "|" + *n.WgIp;
    if (IsHub(n.Roles))
      entry += "|" + ssh::DialAddress(ssh::Target{.Address = n.Address, .Port = mesh_port});
    entries.push_back(std::move(entry));
  }
  return JoinSorted(std::move(entries));
}

// The order counts: ApplyNode runs the steps in sequence and stops at the first failure, so the
// tunnels come before observability, whose inputs name tunnel addresses.
std::vector<NodeStep> PlanFor(const PlanInputs& in, const db::Node& node) {
  const NodeConfig& cfg = in.Config;
  const Roles roles = ExpandRoles(node.Roles);
  std::vector<NodeStep> plan;
  if (Present(node.WgIp)) {
    std::string peers = PeerList(in.Nodes, node, cfg.MeshPort());
    const bool hub = HubOf(roles);
    // A hub gets the step even without peers, which is what starts a new fleet: its key is
    // recorded in one pass, the agents then have a peer and get their own step in the next, and
    // the hub lists them after that.
    if (!peers.empty() || hub) {
      plan.push_back({"wireguard",
                      {{"VYR_WG_ROLE", hub ? "collector" : "agent"},
                       {"VYR_WG_SELF_IP", *node.WgIp},
                       {"VYR_WG_PEERS", peers}}});
    } else {
      cfg.Logf("node reconcile: {} has no tunnel peers yet; leaving wg0 alone", node.Name);
    }
  }
  const bool edge = Has(roles, kRoleEdge);
  // This second tunnel does not depend on the node having a mesh address. ApplyNode recognises it
  // by VYR_WG_IFACE being "wg1" and stores its key apart from the mesh key.
  if (edge && !in.Tenants.empty()) {
    plan.push_back({"wireguard",
                    {{"VYR_WG_ROLE", "collector"},
                     {"VYR_WG_IFACE", "wg1"},
                     {"VYR_WG_SUBNET", std::string(naming::kTenantTunnelSubnet)},
                     {"VYR_WG_SELF_IP", std::string(naming::kTenantTunnelEdgeAddress)},
                     {"VYR_WG_PORT", std::to_string(cfg.TenantTunnelPort())},
                     {"VYR_WG_PEERS", TenantPeerList(in.Tenants)}}});
  }
  plan.push_back({"observability", ObsEnv(in, node, roles)});
  if (edge) plan.push_back({"edge", {}});
  if (Has(roles, kRoleApp) || Has(roles, kRoleScratch)) {
    plan.push_back({"postgres", {}});
    plan.push_back({"backup-tools", {}});
  }
  return plan;
}

// The digested text has a "bundle" line, then for each step "run <action>" and indented key=value
// lines in key order. Changing this layout changes all hashes, so each active node is applied
// again on its next pass.
std::string PlanHash(std::string_view bundle_hash, const std::vector<NodeStep>& plan,
                     const NodeConfig& config) {
  auto value = [&](std::string_view key, const std::string& v) {
    if (!SecretKey(key)) return v;
    // The keyed digest still differs when the secret changes, so a new secret triggers an apply
    // without its value entering the text.
    return "hmac:" + crypto::HexEncode(crypto::HmacSha256(config.HashKey, v));
  };
  std::string text = "bundle " + std::string(bundle_hash) + "\n";
  for (const auto& step : plan) {
    text += "run " + step.Action + "\n";
    std::map<std::string, std::string> env = step.Env;
    // Some actions take inputs from the settings rather than the plan: the
    // agent's base host, the mesh port, the edge's credentials and issuer.
    if (step.Action == "observability") {
      env["VYR_BASE_HOST"] = ToLower(TrimSpace(config.BaseHost));
    }
    // The tenant tunnel step already carries its own port, which must not be replaced by the mesh
    // port.
    if (step.Action == "wireguard" && !env.contains("VYR_WG_PORT")) {
      env["VYR_WG_PORT"] = std::to_string(config.MeshPort());
    }
    if (step.Action == "edge") {
      env["NETCUP_CUSTOMER_NUMBER"] = std::string(TrimSpace(config.Netcup.CustomerNumber));
      env["NETCUP_API_KEY"] = std::string(TrimSpace(config.Netcup.APIKey));
      env["NETCUP_API_PASSWORD"] = std::string(TrimSpace(config.Netcup.APIPassword));
      env["VYR_EDGE_ISSUER"] = config.EdgeInternalIssuer ? "internal" : "acme";
    }
    for (const auto& [k, v] : env) text += "  " + k + "=" + value(k, v) + "\n";
  }
  return crypto::HexEncode(crypto::Sha256(text));
}

// Digests one "path digest" line per file, sorted by path, so renaming a file changes the result
// as much as editing it. A file that cannot be read fails the whole call, since a partial hash
// would look like a different bundle.
Result<std::string> HashTree(const ssh::FileTree& tree) {
  auto entries = tree.Walk("");
  if (!entries) return Fail(entries.error());
  std::vector<std::string> paths;
  for (const auto& e : *entries) {
    if (e.kind == ssh::TreeEntry::Kind::kFile) paths.push_back(e.path);
  }
  std::sort(paths.begin(), paths.end());
  std::string text;
  for (const auto& p : paths) {
    auto body = tree.Read(p);
    if (!body) return Fail(body.error());
    text += p + " " + crypto::HexEncode(crypto::Sha256(*body)) + "\n";
  }
  return crypto::HexEncode(crypto::Sha256(text));
}

// Gives one route or none, built from the same lookup that ObsEnv uses for the root URL.
std::vector<db::TenantRoute> GrafanaRoutes(const std::vector<db::Node>& nodes,
                                           const NodeConfig& config) {
  auto vhost = GrafanaVhost(nodes, config);
  if (!vhost) return {};
  db::TenantRoute route;
  route.Host = vhost->first;
  route.UpstreamKind = "service_proxy";
  route.UpstreamTarget = vhost->second;
  route.Status = "active";
  return {route};
}

}  // namespace steerd::fleet
