#pragma once

// The actions a node's plan names; each changes the node only through the
// host operations and reports what it could not do.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "fleet/host.h"
#include "fleet/plan.h"
#include "hostfiles/bundle.h"

namespace steerd::fleet {

using StepEnv = std::map<std::string, std::string>;

struct WireGuardPeer {
  std::string key;
  std::string ip;
  std::string endpoint;  // host:port, empty when the peer is reached by it

  bool operator==(const WireGuardPeer&) const = default;
};

// "key|ip[|endpoint]" entries joined by ";"; white space inside dropped,
// entries without a key or an address skipped.
std::vector<WireGuardPeer> ParseWireGuardPeers(std::string_view list);
// The configuration after the private key line: the hub's listen port (empty
// for none) and the peers.
std::string WireGuardPeerConfig(std::string_view listen_port,
                                const std::vector<WireGuardPeer>& peers);

// Brings one interface to its planned peers; the private key is made on the
// node and never leaves it. Returns the interface's public key.
Result<std::string> ApplyWireGuard(const Context& ctx, Host& host, const NodeConfig& cfg,
                                   std::string_view node, const StepEnv& env);

// Keeps the edge web server of an edge node running.
Status ApplyEdge(const Context& ctx, Host& host, const NodeConfig& cfg, std::string_view node);

// The monitoring stack the node's roles call for.
Status ApplyObservability(const Context& ctx, Host& host, const NodeConfig& cfg,
                          const hostfiles::Tree& bundle, std::string_view node, const StepEnv& env);

// The last "key=" line's value in an environment file; empty when none.
std::string EnvValue(std::string_view file, std::string_view key);

}  // namespace steerd::fleet
