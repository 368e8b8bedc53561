#pragma once

// What every active node should be: an ordered list of steps derived from the
// node rows, the self-hosted tenants and the fleet settings, and the hash that
// tells a pass whether a node already has it.

#include <fmt/core.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/models.h"
#include "db/node.h"
#include "db/route.h"
#include "edge/netcup.h"
#include "ssh/file_tree.h"

namespace steerd::fleet {

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusDraining = "draining";
inline constexpr std::string_view kStatusOffboarded = "offboarded";

inline constexpr int kDefaultMeshPort = 51820;
inline constexpr int kDefaultTenantTunnelPort = 51821;
// Used when no issuer of the operators' forge is configured; the same value
// the auth section defaults to.
inline constexpr std::string_view kDefaultForge = "https://forge.vyr.example";
// The control plane's public host when none is configured.
inline constexpr std::string_view kDefaultControlHost = "steerd.vyr.example";

// DNS-01 credentials the edge nodes issue their wildcard certificate with.
using NetcupCredentials = edge::NetcupCredentials;

// The fleet's settings, filled once at start-up.
struct NodeConfig {
  std::chrono::milliseconds ForceInterval{0};  // 0 or less: one hour
  int WireGuardPort = 0;                       // below 1: 51820
  int TenantWireGuardPort = 0;                 // below 1: 51821
  std::string BaseHost;
  std::string ControlHost;
  std::string GrafanaOAuthIssuer;
  std::string GrafanaOAuthClientID;
  std::string GrafanaOAuthClientSecret;
  std::string GrafanaOperatorAllow;
  std::string GrafanaRootURL;
  std::string AlertWebhookURL;
  std::string AlertWebhookToken;
  NetcupCredentials Netcup;
  bool EdgeInternalIssuer = false;
  // Keys the plan hash's secret inputs, so a hash that the API shows tells
  // nothing about them. Empty only in tests.
  std::string HashKey;
  // Receives every line the fleet logs; none logs nothing.
  std::function<void(std::string_view)> Logger;

  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (Logger) Logger(fmt::format(format, std::forward<Args>(args)...));
  }

  std::chrono::milliseconds EffectiveForceInterval() const;
  int MeshPort() const { return WireGuardPort < 1 ? kDefaultMeshPort : WireGuardPort; }
  int TenantTunnelPort() const {
    return TenantWireGuardPort < 1 ? kDefaultTenantTunnelPort : TenantWireGuardPort;
  }
  // The host Grafana is published under, or nothing when the configured root
  // URL is no public https address.
  std::optional<std::string> GrafanaPublicHost() const;
  std::string GrafanaRootURLFor(const std::optional<std::string>& public_host) const;
  std::string GrafanaIssuer() const;
  // Whether sign-in through the forge has everything it needs.
  bool GrafanaSignInComplete() const;
};

// The expression that makes the listed forge handles Grafana editors; empty
// when no handle is listed.
std::string GrafanaRoleAttributePath(std::string_view handles);

// One step of a plan.
struct NodeStep {
  std::string Action;
  std::map<std::string, std::string> Env;

  bool operator==(const NodeStep&) const = default;
};

// The inputs one plan is derived from.
struct PlanInputs {
  const std::vector<db::Node>& Nodes;      // every row, any status, by name
  const std::vector<db::Tenant>& Tenants;  // the self-hosted ones
  const NodeConfig& Config;
};

std::vector<NodeStep> PlanFor(const PlanInputs& in, const db::Node& node);

// Lower-case hex SHA-256 over the bundle hash, the steps and the inputs that
// reach actions from the settings rather than the plan. Secret values enter
// only as an HMAC under the config's hash key.
std::string PlanHash(std::string_view bundle_hash, const std::vector<NodeStep>& plan,
                     const NodeConfig& config);

// The hash of every regular file of a tree.
Result<std::string> HashTree(const ssh::FileTree& tree);

// The edge's route to Grafana on its mesh address, when sign-in is complete
// and a Grafana node without the edge role is active.
std::vector<db::TenantRoute> GrafanaRoutes(const std::vector<db::Node>& nodes,
                                           const NodeConfig& config);

// Shared lookups.
bool IsHub(std::string_view stored_roles);
std::string CollectorTunnelIP(const std::vector<db::Node>& nodes);
std::string PeerList(const std::vector<db::Node>& nodes, const db::Node& self, int mesh_port);

}  // namespace steerd::fleet
